// Which port at an address a destination is. Each time a port, or its
// client, is seen to go, its address begins a new generation: endpoints
// handed out before then name a port that is no more, and what is sent to
// them is dropped, since another program may have taken the address.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "midi/alsa/address.h"

namespace alsa {

class Departures {
 public:
  // The generation of the address (an endpoint without one); 0 until
  // something at it went. Asked for every piece sent: while nothing has
  // gone it is answered without a lookup.
  std::uint16_t generation(MIDIEndpointRef address) const {
    if (ports_.empty() && clients_.empty()) return 0;
    return lookUp(address);
  }
  // The endpoint now at the address.
  MIDIEndpointRef current(int client, int port) const {
    return endpointOf(client, port, generation(endpointOf(client, port)));
  }
  bool isCurrent(MIDIEndpointRef endpoint) const { return generation(addressOf(endpoint)) == generationOf(endpoint); }

  void portGone(MIDIEndpointRef address) { ++ports_[addressOf(address)]; }
  void clientGone(int client) { ++clients_[client]; }

 private:
  // The two counts only ever grow, so their sum changes whenever either
  // does.
  std::uint16_t lookUp(MIDIEndpointRef address) const {
    const auto port = ports_.find(addressOf(address));
    const auto client = clients_.find(clientOf(address));
    return static_cast<std::uint16_t>((port == ports_.end() ? 0 : port->second) +
                                      (client == clients_.end() ? 0 : client->second));
  }

  std::unordered_map<MIDIEndpointRef, std::uint16_t> ports_;
  std::unordered_map<int, std::uint16_t> clients_;
};

}  // namespace alsa
