/*
 * Makes the kernel subscriptions from the bridge's output port and remembers who stood at each
 * address. subscribe() fills the record, noteUnsubscribed() corrects it from announcements, and
 * departed() checks it against the kernel again when announcements may be missing. The three sets
 * and last_ must change together: subscribe() trusts last_ and subscribed_ without asking the
 * kernel, so a stale entry would suppress a needed subscription.
 */
#include "midi/alsa/subscriptions.h"

#include <algorithm>
#include <cerrno>

#include "midi/alsa/address.h"
#include "midi/alsa/raw_queue.h"

namespace alsa {

int Subscriptions::subscribe(MIDIEndpointRef destination) {
  int err = -EBUSY;
  if (last_ != destination && !subscribed_.contains(destination)) {
    err = snd_seq_connect_to(connection_.handle, connection_.sourcePort, clientOf(destination), portOf(destination));
    // Returning here leaves nothing recorded, so the next call tries again; -EBUSY means the
    // kernel already has the subscription and is recorded like a success.
    if (err != 0 && err != -EBUSY) return err;
    // If the port vanished in between, the blank identity stored here matches no real port, so
    // departed() reports it.
    const Identity identity = identityOf(destination).value_or(Identity{});
    if (identity.virtualRaw && !kept_.contains(destination)) {
      const int kept = snd_seq_connect_to(connection_.handle, announcePort, clientOf(destination), portOf(destination));
      // -EBUSY counts because forget() may have cleared kept_ while this subscription still stood.
      // Another failure leaves err untouched.
      if (kept == 0 || kept == -EBUSY) kept_.insert(destination);
    }
    subscribed_.emplace(destination, identity);
  }
  last_ = destination;
  return err;
}

void Subscriptions::noteUnsubscribed(const snd_seq_event_t& announcement) {
  const snd_seq_connect_t& connection = announcement.data.connect;
  if (connection.sender.client != connection_.client) return;
  const MIDIEndpointRef destination = endpointOf(connection.dest.client, connection.dest.port);
  // Either undone, both are made again with the next event to the port.
  if (connection.sender.port == announcePort) kept_.erase(destination);
  else if (connection.sender.port != connection_.sourcePort) return;
  const auto found = subscribed_.find(destination);
  if (found != subscribed_.end() && found->second.program && connection.sender.port == connection_.sourcePort) {
    // The entry stays in subscribed_, so subscribe() keeps answering -EBUSY and does not
    // reconnect; leftUndone_ only takes the port out of portsOf()'s count.
    leftUndone_.insert(destination);
    return;
  }
  forget(destination);
}

long Subscriptions::portsOf(int client) const {
  return std::count_if(subscribed_.begin(), subscribed_.end(), [&](const auto& s) {
    return clientOf(s.first) == client && !leftUndone_.contains(s.first);
  });
}

std::optional<Subscriptions::Identity> Subscriptions::identityOf(MIDIEndpointRef destination) const {
  snd_seq_client_info_t* client;
  snd_seq_port_info_t* port;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&port);
  if (snd_seq_get_any_client_info(connection_.handle, clientOf(destination), client) < 0 ||
      snd_seq_get_any_port_info(connection_.handle, clientOf(destination), portOf(destination), port) < 0)
    return std::nullopt;
  const KernelPort kernelPort{snd_seq_client_info_get_card(client), portOf(destination), snd_seq_port_info_get_type(port),
                              snd_seq_port_info_get_name(port)};
  const std::optional<Queue> raw =
      snd_seq_client_info_get_type(client) == SND_SEQ_KERNEL_CLIENT ? rawQueueOf(kernelPort, nullptr, {}) : std::nullopt;
  return Identity{snd_seq_client_info_get_pid(client), snd_seq_client_info_get_name(client), kernelPort.name,
                  raw.has_value() && raw->kind == Queue::rawInput,
                  snd_seq_client_info_get_type(client) == SND_SEQ_USER_CLIENT};
}

void Subscriptions::refresh(int client, int port) {
  for (auto& [destination, identity] : subscribed_)
    if (clientOf(destination) == client && (port < 0 || portOf(destination) == port))
      if (const std::optional<Identity> now = identityOf(destination)) identity = *now;
}

std::vector<MIDIEndpointRef> Subscriptions::departed() const {
  std::vector<MIDIEndpointRef> gone;
  for (const auto& [destination, identity] : subscribed_)
    if (identityOf(destination) != identity) gone.push_back(destination);
  return gone;
}

void Subscriptions::forgetClient(int client) {
  std::erase_if(subscribed_, [client](const auto& s) { return clientOf(s.first) == client; });
  std::erase_if(kept_, [client](MIDIEndpointRef e) { return clientOf(e) == client; });
  std::erase_if(leftUndone_, [client](MIDIEndpointRef e) { return clientOf(e) == client; });
  // Cleared even if it names another client's port, which costs just one lookup in subscribed_.
  last_.reset();
}

}  // namespace alsa
