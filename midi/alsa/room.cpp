// Reading /proc/asound's raw MIDI entries and mapping kernel ports to the
// raw MIDI buffers behind them: the parsing and the mapping from texts, and
// the reading of those texts from the kernel.
#include "midi/alsa/room.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdio>

namespace alsa {

namespace {

// A line's value after "Field :", or -1.
long fieldValue(std::string_view line, std::string_view field) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos || line.substr(start, field.size()) != field) return -1;
  const std::size_t colon = line.find(':', start + field.size());
  if (colon == std::string_view::npos) return -1;
  long value = -1;
  const std::string rest(line.substr(colon + 1));
  return std::sscanf(rest.c_str(), " %ld", &value) == 1 ? value : -1;
}

// The raw MIDI output snd-seq-midi numbers a port of a card after:
// device * 32 + substream.
Queue rawOutputNumbered(const KernelPort& port) {
  return {.kind = Queue::rawOutput, .card = port.card, .device = port.port / 32, .substream = port.port % 32};
}

}  // namespace

RawDevice parseRawDevice(std::string_view text) {
  RawDevice device;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (first) {
      device.name = line;
      first = false;
      continue;
    }
    int number;
    const std::string copy(line);
    if (std::sscanf(copy.c_str(), "Output %d", &number) == 1) {
      device.substreams.push_back({true, number});
    } else if (std::sscanf(copy.c_str(), "Input %d", &number) == 1) {
      device.substreams.push_back({false, number});
    } else if (line.starts_with("Type:")) {
      device.ump = line.find("UMP") != std::string_view::npos;
    } else if (!device.substreams.empty()) {
      RawDevice::Substream& s = device.substreams.back();
      if (const long v = fieldValue(line, s.output ? "Tx bytes" : "Rx bytes"); v >= 0) s.bytes = v;
      if (const long v = fieldValue(line, "Buffer size"); v >= 0) s.size = v;
      if (const long v = fieldValue(line, "Avail"); v >= 0) s.avail = v;
    }
  }
  return device;
}

Room rawRoom(const RawDevice& device, const Queue& queue) {
  Room room = unseen;
  for (const RawDevice::Substream& s : device.substreams) {
    if (s.size < 0 || s.avail < 0) continue;  // not open
    if (queue.kind == Queue::rawOutput && s.output && s.number == queue.substream)
      return {s.avail, s.size, s.bytes};
    if (queue.kind == Queue::rawInput && !s.output) {
      const Room input{s.size - s.avail, s.size};
      room = room.free < 0 ? input : Room{std::min(room.free, input.free), std::min(room.capacity, input.capacity)};
    }
  }
  return room;
}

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

RawDevice readRawDevice(int card, int device) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/asound/card%d/midi%d", card, device);
  return parseRawDevice(readKernelText(path));
}

std::optional<Queue> readRawQueueOf(const KernelPort& port) {
  if (std::optional<Queue> virmidi = rawQueueOf(port, nullptr, {})) return virmidi;
  const Queue numbered = rawOutputNumbered(port);
  const RawDevice raw = readRawDevice(port.card, numbered.device);
  if (raw.name.empty()) return std::nullopt;
  return rawQueueOf(port, &raw, rawSubstreamName(port.card, numbered.device, numbered.substream));
}

}  // namespace alsa
