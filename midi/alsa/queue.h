// Where an event waits until its receiver takes it, and the room in it: a
// program's input pool, counted in cells, or a raw MIDI buffer, in bytes.
#pragma once

#include <cstddef>
#include <functional>

namespace alsa {

struct Queue {
  enum Kind { pool, rawOutput, rawInput } kind;
  int client = 0;     // pool: the receiving program's client
  int card = 0;       // raw MIDI: /proc/asound/cardC/midiD, substream S
  int device = 0;
  int substream = 0;
  // pool: a MIDI 2.0 program's, in which the kernel puts each legacy event
  // as UMP packets, a SysEx as one packet a cell per 6 data bytes.
  bool ump = false;

  bool operator==(const Queue&) const = default;
};

struct QueueHash {
  std::size_t operator()(const Queue& q) const noexcept {
    return std::hash<long long>()(static_cast<long long>(q.kind) << 40 ^ static_cast<long long>(q.client) << 24 ^
                                  q.card << 16 ^ q.device << 8 ^ q.substream);
  }
};

struct Room {
  long free;      // cells or bytes; negative: cannot be seen
  long capacity;
  long taken = -1;  // raw MIDI output: bytes its driver has taken since it opened
};

inline constexpr Room unseen{-1, 0};

}  // namespace alsa
