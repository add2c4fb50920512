// A raw MIDI device as /proc/asound shows it: its substreams, their buffers
// and the room in them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "midi/alsa/queue.h"

namespace alsa {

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

// /proc/asound/cardC/midiD now; a device without substreams where there is none.
RawDevice readRawDevice(int card, int device);

}  // namespace alsa
