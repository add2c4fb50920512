// Writes the events it is handed to the sequencer through alsa-lib's output
// buffer, and says how many the kernel took. It calls nothing back.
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
  // `bytes` of a piece; where they are the rest of it, the record bytes it
  // will take in the queue once those before it are taken.
  struct Entry {
    MIDIEndpointRef destination;
    std::uint32_t length;  // the event's bytes in the buffer
    std::uint16_t bytes;
    std::uint16_t record;  // 0: a part of the piece
  };
  // Of the events in the buffer, in order, how many the kernel took; then 0,
  // or the error it refused the next one with.
  struct Result {
    std::size_t taken;
    int error;
  };

  void open() { bufferSize_ = snd_seq_get_output_buffer_size(connection_.handle); }
  // Bytes in the buffer: only what buffer() put there.
  std::size_t pending() const { return pending_; }
  // As alsa-lib lays an event out in its buffer.
  static std::size_t lengthOf(const snd_seq_event_t& event) {
    return sizeof event + (snd_seq_ev_is_variable(&event) ? event.data.ext.len : 0);
  }
  bool fits(const snd_seq_event_t& event) const { return pending_ + lengthOf(event) <= bufferSize_; }
  // The entries' room stays from one write to the next.
  // False where alsa-lib refuses it room.
  bool buffer(snd_seq_event_t& event, const Entry& entry) {
    if (snd_seq_event_output_buffer(connection_.handle, &event) < 0) return false;
    entries_.push_back(entry);
    pending_ += entry.length;
    return true;
  }
  const std::vector<Entry>& entries() const { return entries_; }

  // Writes the buffer out; the entries stay for the caller to settle, then
  // drop() empties the buffer of what the kernel refused and all behind it,
  // which the caller still holds.
  Result writeOut() {
    int result;
    // alsa-lib answers with the bytes left where the kernel took some before
    // it refused: it is asked again, which then answers the refusal.
    do result = snd_seq_drain_output(connection_.handle);
    while (result > 0);
    if (result == 0) return {entries_.size(), 0};
    std::size_t written = pending_ - snd_seq_event_output_pending(connection_.handle);
    std::size_t taken = 0;
    while (taken < entries_.size() && written >= entries_[taken].length) written -= entries_[taken++].length;
    return {taken, result};
  }
  void drop() {
    snd_seq_drop_output_buffer(connection_.handle);
    entries_.clear();
    pending_ = 0;
  }

 private:
  const Connection& connection_;
  // alsa-lib's output buffer, which the bridge never resizes.
  std::size_t bufferSize_ = 0;
  std::size_t pending_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace alsa
