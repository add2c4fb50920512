// Which raw MIDI buffer, if any, a kernel port's events land in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "midi/alsa/queue.h"
#include "midi/alsa/raw_device.h"

namespace alsa {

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

}  // namespace alsa
