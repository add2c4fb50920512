// Reading /proc/asound's raw MIDI entries.
#include "midi/alsa/raw_device.h"

#include <algorithm>
#include <cstdio>

#include "midi/alsa/system.h"

namespace alsa {

namespace {

// A line's value after "Field :", or -1.
long fieldValue(std::string_view line, std::string_view field) {
  // The name is matched as a prefix and the colon sought after it, so padding between them does
  // not matter: "  Avail        : 96" gives 96.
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
  for (bool first = true; !text.empty(); first = false) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    // A last line without a newline has end equal to the text's size; the cap keeps remove_prefix
    // within the text, which is then empty and ends the loop.
    text.remove_prefix(std::min(end + 1, text.size()));
    int number;
    const std::string copy(line);
    if (first) {
      device.name = line;
    } else if (std::sscanf(copy.c_str(), "Output %d", &number) == 1) {
      device.substreams.push_back({true, number});
    } else if (std::sscanf(copy.c_str(), "Input %d", &number) == 1) {
      device.substreams.push_back({false, number});
    } else if (line.starts_with("Type:")) {
      device.ump = line.find("UMP") != std::string_view::npos;
    } else if (!device.substreams.empty()) {
      // Fields belong to the latest Output or Input heading; those before any heading are skipped.
      RawDevice::Substream& s = device.substreams.back();
      // Only a value found is stored, so a line about another field leaves earlier ones alone.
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
      // Avail counts unread bytes here, so 96 waiting in a buffer of 4096 leave 4000 free.
      const Room input{s.size - s.avail, s.size};
      // The first open input replaces `unseen`, whose -1 would otherwise win every minimum.
      room = room.free < 0 ? input : Room{std::min(room.free, input.free), std::min(room.capacity, input.capacity)};
    }
  }
  return room;
}

RawDevice readRawDevice(int card, int device) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/asound/card%d/midi%d", card, device);
  // An empty text yields an empty name, by which readRawQueueOf knows there is no device.
  return parseRawDevice(readKernelText(path));
}

}  // namespace alsa
