// A sequencer port's address as the service hands it out: client and port in
// one number, and which of the ports ever at that address it is.
#pragma once

#include <cstdint>

#include "midi/service.h"

namespace alsa {

// The kernel gives a gone client's or port's number to another, so a
// destination carries its address's generation (departures.h).
inline MIDIEndpointRef endpointOf(int client, int port, std::uint16_t generation = 0) {
  return static_cast<MIDIEndpointRef>(generation) << 16 | static_cast<MIDIEndpointRef>(client << 8 | port);
}
inline int clientOf(MIDIEndpointRef endpoint) { return static_cast<int>(endpoint >> 8 & 0xff); }
inline int portOf(MIDIEndpointRef endpoint) { return static_cast<int>(endpoint & 0xff); }
inline MIDIEndpointRef addressOf(MIDIEndpointRef endpoint) { return endpoint & 0xffff; }
inline std::uint16_t generationOf(MIDIEndpointRef endpoint) { return static_cast<std::uint16_t>(endpoint >> 16); }

}  // namespace alsa
