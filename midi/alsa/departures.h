// Which port at an address a destination is: each time a port or its client
// goes, its address begins a new generation, and what is sent to an endpoint
// of an older one is dropped, since another program may have the address now.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "midi/alsa/address.h"

namespace alsa {

class Departures {
 public:
  // The generation of the address (an endpoint without one); 0 until
  // something at it went. Asked for every piece sent: no lookup while nothing went.
  std::uint16_t generation(MIDIEndpointRef address) const {
    if (ports_.empty() && clients_.empty()) return 0;
    // The two counts only grow, so their sum changes whenever either does.
    const auto port = ports_.find(addressOf(address));
    const auto client = clients_.find(clientOf(address));
    return static_cast<std::uint16_t>((port == ports_.end() ? 0 : port->second) +
                                      (client == clients_.end() ? 0 : client->second));
  }
  // The endpoint now at the address.
  MIDIEndpointRef current(int client, int port) const {
    return endpointOf(client, port, generation(endpointOf(client, port)));
  }
  bool isCurrent(MIDIEndpointRef endpoint) const { return generation(addressOf(endpoint)) == generationOf(endpoint); }

  void portGone(MIDIEndpointRef address) { ++ports_[addressOf(address)]; }
  void clientGone(int client) { ++clients_[client]; }

 private:
  std::unordered_map<MIDIEndpointRef, std::uint16_t> ports_;
  std::unordered_map<int, std::uint16_t> clients_;
};

}  // namespace alsa
