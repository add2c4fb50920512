// What the in-memory CoreMIDI (coremidi/fake.h) records of a send.
#pragma once

#include <cstdint>
#include <vector>

#include "midi/service.h"

namespace recorded {

struct SentPacket {
  std::uint64_t timeStamp;
  std::vector<std::uint8_t> data;
};

// One packet list sent, its packets in order.
struct Send {
  MIDIPortRef port;
  MIDIEndpointRef destination;
  std::vector<SentPacket> packets;
};

}  // namespace recorded
