/*
 * Walks the sequencer's clients and their ports to build the destination list, then answers
 * counts, lookups by place and names from it. Only count() lists again by itself, once markStale()
 * has cleared current_; the other lookups read the list as it stands, so a scan calls count()
 * first. The vector keeps the order and index_ maps each endpoint to its place there, so both are
 * rebuilt together.
 */
#include "midi/alsa/destinations.h"

#include "midi/alsa/address.h"

namespace alsa {

namespace {

// Both write bits must be set: a port that can be written but not subscribed to is left out.
bool isDestination(const snd_seq_port_info_t* port) {
  const unsigned caps = snd_seq_port_info_get_capability(port);
  const unsigned wanted = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
  return (caps & wanted) == wanted && !(caps & SND_SEQ_PORT_CAP_NO_EXPORT);
}

}  // namespace

std::size_t DestinationList::count() {
  if (!current_) list();
  return destinations_.size();
}

MIDIEndpointRef DestinationList::at(std::size_t index) const {
  return index < destinations_.size() ? destinations_[index].endpoint : 0;
}

// The pointer leads into destinations_, so it holds only until the next list().
const Destination* DestinationList::listed(MIDIEndpointRef endpoint) const {
  const auto found = index_.find(endpoint);
  return found == index_.end() ? nullptr : &destinations_[found->second];
}

// An endpoint missing from the list is asked for by client and port alone, so the name is that of
// whichever port has the address now.
std::string DestinationList::portName(MIDIEndpointRef endpoint) const {
  if (const Destination* destination = listed(endpoint)) return destination->portName;
  snd_seq_port_info_t* port;
  snd_seq_port_info_alloca(&port);
  if (snd_seq_get_any_port_info(connection_.handle, clientOf(endpoint), portOf(endpoint), port) < 0) return {};
  return snd_seq_port_info_get_name(port);
}

std::string DestinationList::clientName(MIDIEndpointRef endpoint) const {
  if (const Destination* destination = listed(endpoint)) return destination->clientName;
  snd_seq_client_info_t* info;
  snd_seq_client_info_alloca(&info);
  if (snd_seq_get_any_client_info(connection_.handle, clientOf(endpoint), info) < 0) return {};
  return snd_seq_client_info_get_name(info);
}

void DestinationList::list() {
  destinations_.clear();
  index_.clear();
  snd_seq_client_info_t* clientInfo;
  snd_seq_port_info_t* portInfo;
  snd_seq_client_info_alloca(&clientInfo);
  snd_seq_port_info_alloca(&portInfo);
  // The query looks for the next higher number, so -1 lets it begin at 0.
  snd_seq_client_info_set_client(clientInfo, -1);
  while (snd_seq_query_next_client(connection_.handle, clientInfo) >= 0) {
    const int client = snd_seq_client_info_get_client(clientInfo);
    if (client == SND_SEQ_CLIENT_SYSTEM || client == connection_.client) continue;
    snd_seq_port_info_set_client(portInfo, client);
    snd_seq_port_info_set_port(portInfo, -1);
    // Each request is a system call: ask for no port after the last.
    for (int ports = snd_seq_client_info_get_num_ports(clientInfo); ports > 0; --ports) {
      // Ports may have gone since the client's count was read, so the query can run out early.
      if (snd_seq_query_next_port(connection_.handle, portInfo) < 0) break;
      if (!isDestination(portInfo)) continue;
      const MIDIEndpointRef endpoint = departures_.current(client, snd_seq_port_info_get_port(portInfo));
      index_.emplace(endpoint, destinations_.size());
      destinations_.push_back({endpoint, snd_seq_port_info_get_name(portInfo), snd_seq_client_info_get_name(clientInfo)});
    }
  }
  current_ = true;
}

}  // namespace alsa
