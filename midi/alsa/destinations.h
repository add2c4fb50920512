// The destination list the service's scans and the resolver read, and its names.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "midi/alsa/connection.h"
#include "midi/alsa/departures.h"
#include "midi/service.h"

namespace alsa {

// A destination as last listed, with its names, so a scan asks for none again.
struct Destination {
  MIDIEndpointRef endpoint;
  std::string portName;
  std::string clientName;
};

class DestinationList {
 public:
  DestinationList(const Connection& connection, const Departures& departures)
      : connection_(connection), departures_(departures) {}

  // Lists the ports other software may write and subscribe to, outside the
  // system client and our own, in order of client and port.
  void list();
  // Clients or ports changed: the next count lists again.
  void markStale() { current_ = false; }
  // How many there are, listed again first where stale; the list then stays until the next count.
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
