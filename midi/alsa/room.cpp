// Reading /proc/asound's raw MIDI entries and mapping kernel ports to the
// raw MIDI buffers behind them: the parsing and the mapping from texts, and
// the reading of those texts from the kernel.
#include "midi/alsa/room.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace alsa {

namespace {

// The name of a raw MIDI output substream, as the card's driver gave it.
std::string substreamName(int card, int device, int substream) {
  char name[32];
  std::snprintf(name, sizeof name, "hw:%d", card);
  snd_ctl_t* ctl;
  if (snd_ctl_open(&ctl, name, 0) < 0) return {};
  snd_rawmidi_info_t* info;
  snd_rawmidi_info_alloca(&info);
  snd_rawmidi_info_set_device(info, static_cast<unsigned>(device));
  snd_rawmidi_info_set_subdevice(info, static_cast<unsigned>(substream));
  snd_rawmidi_info_set_stream(info, SND_RAWMIDI_STREAM_OUTPUT);
  std::string found;
  if (snd_ctl_rawmidi_info(ctl, info) >= 0) found = snd_rawmidi_info_get_subdevice_name(info);
  snd_ctl_close(ctl);
  return found;
}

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
  const Queue raw{.kind = Queue::rawOutput, .card = port.card, .device = port.port / 32, .substream = port.port % 32};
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
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return parseRawDevice(text.str());
}

std::optional<Queue> readRawQueueOf(const KernelPort& port) {
  if (std::optional<Queue> virmidi = rawQueueOf(port, nullptr, {})) return virmidi;
  const int device = port.port / 32, substream = port.port % 32;
  const RawDevice raw = readRawDevice(port.card, device);
  if (raw.name.empty()) return std::nullopt;
  return rawQueueOf(port, &raw, substreamName(port.card, device, substream));
}

}  // namespace alsa
