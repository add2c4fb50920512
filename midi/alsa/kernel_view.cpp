#include "midi/alsa/kernel_view.h"

#include "midi/alsa/address.h"
#include "midi/alsa/raw_device.h"
#include "midi/alsa/raw_queue.h"
#include "midi/alsa/system.h"

// alsa-lib 1.2.10 and later tell a MIDI 2.0 client from a legacy one; with an older
// one (Debian 12's 1.2.8) this weak symbol is null and every client counts as legacy.
extern "C" int snd_seq_client_info_get_midi_version(const snd_seq_client_info_t* info) __attribute__((weak));

namespace alsa {

namespace {

bool speaksUmp(const snd_seq_client_info_t* client) {
  return snd_seq_client_info_get_midi_version != nullptr && snd_seq_client_info_get_midi_version(client) > 0;
}

// A kernel port without a card that can also be read from, such as Midi
// Through, passes each event on to the ports subscribed to it.
bool passesOn(const snd_seq_client_info_t* client, const snd_seq_port_info_t* port) {
  return snd_seq_client_info_get_type(client) == SND_SEQ_KERNEL_CLIENT && snd_seq_client_info_get_card(client) < 0 &&
         (snd_seq_port_info_get_capability(port) & SND_SEQ_PORT_CAP_READ) != 0;
}

// Sets `query` to ask for the port's `index`th receiver.
void askReceiver(snd_seq_query_subscribe_t* query, int client, int port, int index) {
  const snd_seq_addr_t root{static_cast<unsigned char>(client), static_cast<unsigned char>(port)};
  snd_seq_query_subscribe_set_root(query, &root);
  snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_READ);
  snd_seq_query_subscribe_set_index(query, index);
}

}  // namespace

Room KernelView::roomIn(const Queue& queue) {
  if (queue.kind == Queue::pool) {
    const Pool pool = inputPool(connection_.fd, queue.client);
    return pool.free < 0 ? unseen : Room{pool.free, pool.size};
  }
  return rawRoom(readRawDevice(queue.card, queue.device), queue);
}

std::vector<Queue> KernelView::queuesBehind(int client, int port) {
  std::vector<Queue> queues;
  collectQueues(client, port, false, queues);
  return queues;
}

bool KernelView::passesEventsOn(MIDIEndpointRef destination) const {
  snd_seq_client_info_t* client;
  snd_seq_port_info_t* port;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&port);
  return snd_seq_get_any_client_info(connection_.handle, clientOf(destination), client) >= 0 &&
         snd_seq_get_any_port_info(connection_.handle, clientOf(destination), portOf(destination), port) >= 0 &&
         passesOn(client, port);
}

bool KernelView::passesEventsOnToSeveral(MIDIEndpointRef destination) const {
  if (!passesEventsOn(destination)) return false;
  snd_seq_query_subscribe_t* query;
  snd_seq_query_subscribe_alloca(&query);
  askReceiver(query, clientOf(destination), portOf(destination), 1);
  return snd_seq_query_port_subscribers(connection_.handle, query) >= 0;
}

bool KernelView::exists(MIDIEndpointRef destination) const {
  snd_seq_port_info_t* port;
  snd_seq_port_info_alloca(&port);
  return snd_seq_get_any_port_info(connection_.handle, clientOf(destination), portOf(destination), port) >= 0;
}

// `forwarded` is set for the receivers of a port that passes events on:
// their own passing on is not followed.
void KernelView::collectQueues(int clientNumber, int portNumber, bool forwarded, std::vector<Queue>& queues) const {
  snd_seq_t* const handle = connection_.handle;
  snd_seq_client_info_t* client;
  snd_seq_port_info_t* port;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&port);
  if (snd_seq_get_any_client_info(handle, clientNumber, client) < 0) return;
  if (snd_seq_client_info_get_type(client) == SND_SEQ_USER_CLIENT) {
    queues.push_back({.kind = Queue::pool, .client = clientNumber, .ump = speaksUmp(client)});
    return;
  }
  if (snd_seq_get_any_port_info(handle, clientNumber, portNumber, port) < 0) return;
  const KernelPort kernelPort{snd_seq_client_info_get_card(client), portNumber, snd_seq_port_info_get_type(port),
                              snd_seq_port_info_get_name(port)};
  if (kernelPort.card >= 0) {
    if (const std::optional<Queue> queue = readRawQueueOf(kernelPort)) queues.push_back(*queue);
    // Any other port of a card cannot be seen into, and what its read side
    // sends is its own, not ours passed on.
    return;
  }
  if (forwarded || !passesOn(client, port)) return;
  snd_seq_query_subscribe_t* query;
  snd_seq_query_subscribe_alloca(&query);
  askReceiver(query, clientNumber, portNumber, 0);
  while (snd_seq_query_port_subscribers(handle, query) >= 0) {
    const snd_seq_addr_t* receiver = snd_seq_query_subscribe_get_addr(query);
    collectQueues(receiver->client, receiver->port, true, queues);
    snd_seq_query_subscribe_set_index(query, snd_seq_query_subscribe_get_index(query) + 1);
  }
}

}  // namespace alsa
