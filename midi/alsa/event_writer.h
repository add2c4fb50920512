// Turns a message's bytes into sequencer events for one destination.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>

#include "midi/service.h"

namespace alsa {

// Where finished events go.
class EventSink {
 public:
  virtual void write(snd_seq_event_t& event) = 0;

 protected:
  ~EventSink() = default;
};

// Channel, system common and real-time messages become their own event
// types through alsa-lib's encoder, so software synthesizers understand them.
// SysEx goes as SysEx events of at most 256 bytes, and so do bytes that form
// no message (data bytes without a status, a stray F7, undefined status
// bytes, a message cut short): they are passed on as they came rather than
// lost, so a raw MIDI port still puts them out unchanged. Running status
// holds within one writer's bytes, which finish() ends; the encoder is left
// reset.
class EventWriter {
 public:
  EventWriter(snd_midi_event_t* encoder, EventSink& sink, int sourcePort, int destClient, int destPort)
      : encoder_(encoder), sink_(sink), sourcePort_(sourcePort), destClient_(destClient), destPort_(destPort) {}

  void put(std::uint8_t byte);
  void finish();

 private:
  void deliver(snd_seq_event_t& event);
  void flushRaw();
  void appendRaw(std::uint8_t byte);
  void abandonPending();
  void encode(std::uint8_t byte);
  void realTime(std::uint8_t byte);

  snd_midi_event_t* encoder_;
  EventSink& sink_;
  int sourcePort_;
  int destClient_;
  int destPort_;
  // Written before it is read: clearing it for every message would cost more
  // than a short message's own bytes.
  std::uint8_t raw_[midi::maxPacketData];
  std::size_t rawLength_ = 0;
  bool inRaw_ = false;             // inside SysEx, or inside bytes that form no message
  std::uint8_t pending_[3] = {};   // a message the encoder has not finished
  std::size_t pendingLength_ = 0;
  bool channelStatus_ = false;     // the latest status byte was a channel message's
  bool runningStatus_ = false;
  // The encoder holds state only once it has been given a byte; SysEx alone
  // never touches it.
  bool encoderUsed_ = false;
};

}  // namespace alsa
