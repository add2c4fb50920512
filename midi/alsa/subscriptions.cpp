#include "midi/alsa/subscriptions.h"

#include <cerrno>

#include "midi/alsa/address.h"

namespace alsa {

int Subscriptions::subscribe(MIDIEndpointRef destination) {
  if (subscribed_.contains(destination)) return -EBUSY;
  const int err =
      snd_seq_connect_to(connection_.handle, connection_.sourcePort, clientOf(destination), portOf(destination));
  if (err == 0 || err == -EBUSY) subscribed_.insert(destination);
  return err;
}

void Subscriptions::noteUnsubscribed(const snd_seq_event_t& announcement) {
  const snd_seq_connect_t& connection = announcement.data.connect;
  if (connection.sender.client != connection_.client || connection.sender.port != connection_.sourcePort) return;
  subscribed_.erase(endpointOf(connection.dest.client, connection.dest.port));
}

void Subscriptions::forgetClient(int client) {
  std::erase_if(subscribed_, [client](MIDIEndpointRef e) { return clientOf(e) == client; });
}

}  // namespace alsa
