// A sequencer port's address as the service hands it out: client and port in
// one number.
#pragma once

#include "midi/service.h"

namespace alsa {

inline MIDIEndpointRef endpointOf(int client, int port) { return static_cast<MIDIEndpointRef>(client << 8 | port); }
inline int clientOf(MIDIEndpointRef endpoint) { return static_cast<int>(endpoint >> 8); }
inline int portOf(MIDIEndpointRef endpoint) { return static_cast<int>(endpoint & 0xff); }

}  // namespace alsa
