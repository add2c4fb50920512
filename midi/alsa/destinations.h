// The destination list, the one the service's scans and the resolver read,
// and the names of its ports and clients.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "midi/alsa/connection.h"
#include "midi/alsa/departures.h"
#include "midi/service.h"

namespace alsa {

// A destination as last listed, with the names told on the way, so that a
// scan asks for no name again.
struct Destination {
  MIDIEndpointRef endpoint;
  std::string portName;
  std::string clientName;
};

class DestinationList {
 public:
  DestinationList(const Connection& connection, const Departures& departures)
      : connection_(connection), departures_(departures) {}

  // Lists the destinations now: the ports other software may write and
  // subscribe to, outside the system client and our own, in order of client
  // and port.
  void list();
  // Clients or ports changed: the next count lists again.
  void markStale() { current_ = false; }
  // How many there are, listed again first where the list is stale; the list
  // stays as it is until the next count.
  std::size_t count();
  // The destination at that place in the list; 0 past its end.
  MIDIEndpointRef at(std::size_t index) const;
  // Names as listed, or else asked of the sequencer; empty when the port or
  // client is gone.
  std::string portName(MIDIEndpointRef endpoint) const;
  std::string clientName(MIDIEndpointRef endpoint) const;

 private:
  const Destination* listed(MIDIEndpointRef endpoint) const;

  const Connection& connection_;
  const Departures& departures_;
  std::vector<Destination> destinations_;
  std::unordered_map<MIDIEndpointRef, std::size_t> index_;
  bool current_ = false;
};

}  // namespace alsa
