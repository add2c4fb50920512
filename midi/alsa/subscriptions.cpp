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
    subscribed_.insert(destination);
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
  return std::count_if(subscribed_.begin(), subscribed_.end(), [client](MIDIEndpointRef e) { return clientOf(e) == client; });
}

void Subscriptions::forgetClient(int client) {
  std::erase_if(subscribed_, [client](MIDIEndpointRef e) { return clientOf(e) == client; });
  last_.reset();
}

}  // namespace alsa
