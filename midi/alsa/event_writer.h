// Turns a message's bytes into sequencer events for one destination.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <span>

#include "midi/framer.h"
#include "midi/service.h"

namespace alsa {

// Where finished events go.
class EventSink {
 public:
  virtual void write(snd_seq_event_t& event) = 0;

 protected:
  ~EventSink() = default;
};

// The sender's framer (midi/framer.h) has cut the bytes into messages; each
// message becomes its own event type through alsa-lib's encoder, so software
// synthesizers understand it. What the framer passes through (SysEx, and
// bytes that form no message) goes as a SysEx event, at most 256 bytes, as
// it came, so a raw MIDI port still puts it out unchanged. Every message
// comes with its status spelled out, so the encoder carries nothing from one
// to the next.
class EventWriter final : public midi::FramerSink {
 public:
  EventWriter(snd_midi_event_t* encoder, EventSink& sink, int sourcePort, int destClient, int destPort)
      : encoder_(encoder), sink_(sink), sourcePort_(sourcePort), destClient_(destClient), destPort_(destPort) {}

  void message(std::span<const std::uint8_t> bytes) override;
  void passThrough(std::span<const std::uint8_t> bytes) override;

 private:
  void deliver(snd_seq_event_t& event);

  snd_midi_event_t* encoder_;
  EventSink& sink_;
  int sourcePort_;
  int destClient_;
  int destPort_;
};

}  // namespace alsa
