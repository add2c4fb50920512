#include "midi/alsa/subscriptions.h"

#include <algorithm>
#include <cerrno>

#include "midi/alsa/address.h"

namespace alsa {

int Subscriptions::subscribeAnew(MIDIEndpointRef destination) {
  int err = -EBUSY;
  if (!subscribed_.contains(destination)) {
    err = snd_seq_connect_to(connection_.handle, connection_.sourcePort, clientOf(destination), portOf(destination));
    if (err != 0 && err != -EBUSY) return err;
    subscribed_.emplace(destination, identityOf(destination).value_or(Identity{}));
  }
  last_ = destination;
  return err;
}

void Subscriptions::noteUnsubscribed(const snd_seq_event_t& announcement) {
  const snd_seq_connect_t& connection = announcement.data.connect;
  if (connection.sender.client != connection_.client || connection.sender.port != connection_.sourcePort) return;
  forget(endpointOf(connection.dest.client, connection.dest.port));
}

long Subscriptions::portsOf(int client) const {
  return std::count_if(subscribed_.begin(), subscribed_.end(), [client](const auto& s) { return clientOf(s.first) == client; });
}

std::optional<Subscriptions::Identity> Subscriptions::identityOf(MIDIEndpointRef destination) const {
  snd_seq_client_info_t* client;
  snd_seq_port_info_t* port;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&port);
  if (snd_seq_get_any_client_info(connection_.handle, clientOf(destination), client) < 0 ||
      snd_seq_get_any_port_info(connection_.handle, clientOf(destination), portOf(destination), port) < 0)
    return std::nullopt;
  return Identity{snd_seq_client_info_get_pid(client), snd_seq_client_info_get_name(client), snd_seq_port_info_get_name(port)};
}

std::vector<MIDIEndpointRef> Subscriptions::departed() const {
  std::vector<MIDIEndpointRef> gone;
  for (const auto& [destination, identity] : subscribed_)
    if (identityOf(destination) != identity) gone.push_back(destination);
  return gone;
}

void Subscriptions::forgetClient(int client) {
  std::erase_if(subscribed_, [client](const auto& s) { return clientOf(s.first) == client; });
  last_.reset();
}

}  // namespace alsa
