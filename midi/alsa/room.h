// Where an event to a sequencer port waits until its receiver takes it, and
// how much room there is: a program's input pool, or the buffer of a raw MIDI
// port, read from /proc/asound.
#pragma once

#include <climits>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace alsa {

// A receiver's queue: a program's input pool, counted in cells, or a raw
// MIDI port's buffer, counted in bytes.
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

// One raw MIDI device as /proc/asound/cardC/midiD shows it.
struct RawDevice {
  std::string name;  // the device's name, its first line
  bool ump = false;  // a MIDI 2.0 device, whose buffers count 4-byte words
  struct Substream {
    bool output;
    int number;
    long bytes = -1;  // Tx or Rx bytes
    long size = -1;   // only while open
    long avail = -1;  // output: room left; input: bytes waiting to be read
  };
  std::vector<Substream> substreams;
};

RawDevice parseRawDevice(std::string_view text);

// The room of a raw MIDI buffer in a device as parsed. snd-virmidi hands
// each event to every open input of the device, so an input buffer's room
// is the least of theirs.
Room rawRoom(const RawDevice& device, const Queue& queue);

// What the sequencer tells of a port of a kernel client.
struct KernelPort {
  int card;  // the client's card, or -1
  int port;
  unsigned type;     // SND_SEQ_PORT_TYPE_* bits
  std::string name;
};

// The raw MIDI buffer a kernel port's events land in, where that can be told
// for sure. snd-seq-midi numbers the ports of a card's raw MIDI substreams
// device * 32 + substream and names each after its substream; other kernel
// ports of the same type (synthesizers, MIDI 2.0 groups) must not be paced
// by an unrelated device's buffer. `device` is the raw MIDI device the
// number points to, if it exists, and `substreamName` that substream's name.
// snd-virmidi names its port after its card and device and has a raw side
// that a program reads.
std::optional<Queue> rawQueueOf(const KernelPort& port, const RawDevice* device, std::string_view substreamName);

// rawQueueOf with what the kernel tells now: a virmidi port is told by its
// name alone, a hardware port by its raw MIDI device, read from
// /proc/asound, and its substream's name, asked of the card's control device.
std::optional<Queue> readRawQueueOf(const KernelPort& port);

// /proc/asound/cardC/midiD as it stands; a device without substreams where
// there is none.
RawDevice readRawDevice(int card, int device);

// What the kernel tells, asked apart from the rest so that tests put a model
// in its place (system.cpp, pool.cpp): a text of /proc/asound, empty where
// there is none, and the name a card's driver gave a raw MIDI output
// substream.
std::string readKernelText(const char* path);
std::string rawSubstreamName(int card, int device, int substream);

// The free input cells and the size of any client's input pool, which
// alsa-lib asks only of the caller itself; free is -1 for a kernel client,
// which has no pool of its own.
struct Pool {
  long free;
  long size;
};
Pool inputPool(int sequencerFd, int client);

}  // namespace alsa
