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

// The framer (midi/framer.h) cuts the bytes into messages; each message
// becomes its own event type through alsa-lib's encoder, so software
// synthesizers understand it. What the framer passes through (SysEx, and
// bytes that form no message) goes as SysEx events of at most 256 bytes, as
// it came, so a raw MIDI port still puts it out unchanged. Running status
// holds within one writer's bytes, which finish() ends; the encoder is left
// reset.
class EventWriter final : public midi::FramerSink {
 public:
  EventWriter(snd_midi_event_t* encoder, EventSink& sink, int sourcePort, int destClient, int destPort)
      : encoder_(encoder), sink_(sink), sourcePort_(sourcePort), destClient_(destClient), destPort_(destPort) {}

  void put(std::uint8_t byte) { framer_.put(byte); }
  void finish();

 private:
  void message(std::span<const std::uint8_t> bytes) override;
  void passThrough(std::span<const std::uint8_t> bytes) override;
  void deliver(snd_seq_event_t& event);

  snd_midi_event_t* encoder_;
  EventSink& sink_;
  int sourcePort_;
  int destClient_;
  int destPort_;
  midi::Framer framer_{*this, midi::maxPacketData};
};

}  // namespace alsa
