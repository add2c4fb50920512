// Writes events to the sequencer through alsa-lib's output buffer and says
// what the kernel took. It calls nothing back: the caller hands it the
// events that are due and settles what it answers.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "midi/alsa/connection.h"
#include "midi/service.h"

namespace alsa {

class KernelWriter {
 public:
  explicit KernelWriter(const Connection& connection) : connection_(connection) {}

  // What an event in the buffer carries of its destination's front pieces:
  // `bytes` of a piece, and whether they are the rest of it.
  struct Entry {
    MIDIEndpointRef destination;
    std::uint32_t length;  // the event's bytes in the buffer
    std::uint16_t bytes;
    bool whole;
  };
  // Of the events in the buffer, in order, how many the kernel took; then 0,
  // or the error it refused the next one with.
  struct Result {
    std::size_t taken;
    int error;
  };

  void open() { bufferSize_ = snd_seq_get_output_buffer_size(connection_.handle); }
  std::size_t pending() const { return snd_seq_event_output_pending(connection_.handle); }
  // Whether the event fits beside what the buffer holds.
  bool fits(const snd_seq_event_t& event) const {
    return pending() + static_cast<std::size_t>(snd_seq_event_length(const_cast<snd_seq_event_t*>(&event))) <=
           bufferSize_;
  }
  // The entries' room stays from one write to the next.
  void buffer(snd_seq_event_t& event, MIDIEndpointRef destination, std::size_t bytes, bool whole);
  const std::vector<Entry>& entries() const { return entries_; }

  // Writes the buffer out; the entries stay for the caller to settle, then
  // drop() empties the buffer of what the kernel refused and all behind it,
  // which the caller still holds.
  Result writeOut();
  void drop();

 private:
  const Connection& connection_;
  // alsa-lib's output buffer, which the bridge never resizes.
  std::size_t bufferSize_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace alsa
