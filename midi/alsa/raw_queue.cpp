// Mapping kernel ports to the raw MIDI buffers behind them.
#include "midi/alsa/raw_queue.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdio>

#include "midi/alsa/system.h"

namespace alsa {

namespace {

// snd-seq-midi numbers a card's port device * 32 + substream.
Queue rawOutputNumbered(const KernelPort& port) {
  return {.kind = Queue::rawOutput, .card = port.card, .device = port.port / 32, .substream = port.port % 32};
}

}  // namespace

std::optional<Queue> rawQueueOf(const KernelPort& port, const RawDevice* device, std::string_view substreamName) {
  if (port.card < 0) return std::nullopt;
  int virCard, virDevice;
  if (std::sscanf(port.name.c_str(), "VirMIDI %d-%d", &virCard, &virDevice) == 2 && virCard == port.card &&
      !(port.type & SND_SEQ_PORT_TYPE_HARDWARE))
    return Queue{.kind = Queue::rawInput, .card = port.card, .device = virDevice};
  if (!(port.type & SND_SEQ_PORT_TYPE_HARDWARE) || device == nullptr || device->ump) return std::nullopt;
  const Queue raw = rawOutputNumbered(port);
  const bool hasOutput = std::any_of(device->substreams.begin(), device->substreams.end(),
                                     [&](const auto& s) { return s.output && s.number == raw.substream; });
  // snd-seq-midi names a port after its substream, or, when that has no
  // name, after its device, numbered when the device has several.
  const bool named = (!substreamName.empty() && port.name == substreamName) || port.name == device->name ||
                     port.name == device->name + "-" + std::to_string(raw.substream);
  if (!hasOutput || !named) return std::nullopt;
  return raw;
}

std::optional<Queue> readRawQueueOf(const KernelPort& port) {
  if (std::optional<Queue> virmidi = rawQueueOf(port, nullptr, {})) return virmidi;
  const Queue numbered = rawOutputNumbered(port);
  const RawDevice raw = readRawDevice(port.card, numbered.device);
  if (raw.name.empty()) return std::nullopt;
  return rawQueueOf(port, &raw, rawSubstreamName(port.card, numbered.device, numbered.substream));
}

}  // namespace alsa
