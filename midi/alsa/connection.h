// The bridge's handle on the sequencer as the service's parts see it: set
// once as the client and its output port are made, read by all the rest.
#pragma once

#include <alsa/asoundlib.h>

namespace alsa {

// The bridge's hidden port, which listens to the System Announce port:
// writable only so that the subscription can deliver, and hidden from routing tools.
inline constexpr int announcePort = 1;

struct Connection {
  snd_seq_t* handle = nullptr;
  int fd = -1;          // asked for other programs' pools
  int client = -1;      // the bridge's own
  int sourcePort = -1;  // the port the bridge sends from
};

}  // namespace alsa
