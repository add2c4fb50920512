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

// The raw MIDI buffer a kernel port's events land in, where that is sure.
// snd-seq-midi numbers a card's raw MIDI ports device * 32 + substream and
// names each after its substream, and another port of that type (a
// synthesizer, a MIDI 2.0 group) must not be paced by an unrelated buffer.
// snd-virmidi names its port after its card and device. `device` is the raw
// MIDI device the number points to, if any; `substreamName` its substream's.
std::optional<Queue> rawQueueOf(const KernelPort& port, const RawDevice* device, std::string_view substreamName);

// rawQueueOf with the device read from /proc/asound and the substream's name
// asked of the card's control device; a virmidi port is told by its name.
std::optional<Queue> readRawQueueOf(const KernelPort& port);

}  // namespace alsa
