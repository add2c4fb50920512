#include "midi/alsa/sequencer.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "midi/packet_list.h"

namespace alsa {

namespace {

// What a notification of (un)subscriptions says, as CoreMIDI numbers it.
constexpr std::int32_t connectionsChanged = 5;

// Listens to the System Announce port; writable only so that the
// subscription can deliver, and hidden from routing tools.
constexpr int announcePort = 1;

// alsa-lib reports some failures on standard error; the bridge writes only
// its status lines.
void quiet(const char*, int, const char*, int, const char*, ...) {}

bool isDestination(const snd_seq_port_info_t* port) {
  const unsigned caps = snd_seq_port_info_get_capability(port);
  const unsigned wanted = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
  return (caps & wanted) == wanted && !(caps & SND_SEQ_PORT_CAP_NO_EXPORT);
}

// The identifier a notification gets for an announcement: a client or port
// that starts, exits or changes changes the setup; (un)subscriptions, our own
// included, do not.
std::int32_t notificationID(const snd_seq_event_t& event) {
  switch (event.type) {
    case SND_SEQ_EVENT_CLIENT_START:
    case SND_SEQ_EVENT_CLIENT_EXIT:
    case SND_SEQ_EVENT_CLIENT_CHANGE:
    case SND_SEQ_EVENT_PORT_START:
    case SND_SEQ_EVENT_PORT_EXIT:
    case SND_SEQ_EVENT_PORT_CHANGE:
      return midi::setupChanged;
    default:
      return connectionsChanged;
  }
}

}  // namespace

Sequencer& sequencer() {
  static Sequencer& one = *new Sequencer;
  return one;
}

int Sequencer::open(const char* name) {
  snd_lib_error_set_handler(quiet);
  std::lock_guard held(lock_);
  if (const int err = snd_seq_open(&handle_, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK); err < 0) return err;
  ownClient_ = snd_seq_client_id(handle_);
  if (ownClient_ < 0) return ownClient_;
  if (const int err = snd_seq_set_client_name(handle_, name); err < 0) return err;
  snd_seq_port_info_t* port;
  snd_seq_port_info_alloca(&port);
  snd_seq_port_info_set_name(port, "Vellodar Announce");
  snd_seq_port_info_set_capability(port, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT);
  snd_seq_port_info_set_type(port, SND_SEQ_PORT_TYPE_APPLICATION);
  snd_seq_port_info_set_port(port, announcePort);
  snd_seq_port_info_set_port_specified(port, 1);
  if (const int err = snd_seq_create_port(handle_, port); err < 0) return err;
  if (const int err = snd_seq_connect_from(handle_, announcePort, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
      err < 0)
    return err;
  if (const int err = snd_midi_event_new(16, &encoder_); err < 0) return err;
  pollfd fd;
  if (snd_seq_poll_descriptors(handle_, &fd, 1, POLLOUT) == 1) fd_ = fd.fd;
  // Listed after the announcements are subscribed to, so that no change
  // after this goes unheard.
  list();
  std::atexit([] { sequencer().finish(); });
  return 0;
}

int Sequencer::createOutputPort(const char* name) {
  std::lock_guard held(lock_);
  return snd_seq_create_simple_port(handle_, name, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                    SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
}

std::vector<Listed> Sequencer::destinations() {
  std::lock_guard held(lock_);
  if (!listCurrent_ || announcementWaiting()) list();
  return destinations_;
}

std::string Sequencer::portName(MIDIEndpointRef endpoint) {
  std::lock_guard held(lock_);
  snd_seq_port_info_t* port;
  snd_seq_port_info_alloca(&port);
  if (snd_seq_get_any_port_info(handle_, clientOf(endpoint), portOf(endpoint), port) < 0) return {};
  return snd_seq_port_info_get_name(port);
}

std::string Sequencer::clientName(MIDIEndpointRef endpoint) {
  std::lock_guard held(lock_);
  snd_seq_client_info_t* info;
  snd_seq_client_info_alloca(&info);
  if (snd_seq_get_any_client_info(handle_, clientOf(endpoint), info) < 0) return {};
  return snd_seq_client_info_get_name(info);
}

void Sequencer::send(int sourcePort, MIDIEndpointRef destination, const midi::PacketList* packets) {
  std::lock_guard held(lock_);
  subscribe(sourcePort, destination);
  EventWriter writer(encoder_, *this, sourcePort, clientOf(destination), portOf(destination));
  midi::layout::forEach(packets, [&](std::uint64_t, std::span<const std::uint8_t> data) {
    for (const std::uint8_t byte : data) writer.put(byte);
  });
  writer.finish();
}

// Each event waits until its destination has room for it. A variable-length
// event may go in pieces, as room comes, to a raw MIDI port, which passes on
// bytes rather than events.
void Sequencer::write(snd_seq_event_t& event) {
  const bool variable = snd_seq_ev_is_variable(&event);
  auto* data = static_cast<unsigned char*>(event.data.ext.ptr);
  std::size_t left = variable ? event.data.ext.len : 0;
  for (;;) {
    snd_seq_event_t piece = event;
    const std::size_t allowed = pacer_.makeRoom({event.dest.client, event.dest.port, variable, left});
    if (variable) snd_seq_ev_set_variable(&piece, allowed, data);
    if (snd_seq_event_output_buffer(handle_, &piece) < 0) {
      flushSendsUnderLock();
      snd_seq_event_output_buffer(handle_, &piece);
    }
    if (!variable || (left -= allowed) == 0) return;
    data += allowed;
  }
}

void Sequencer::flushSends() {
  std::lock_guard held(lock_);
  flushSendsUnderLock();
}

void Sequencer::flushSendsUnderLock() {
  for (;;) {
    const int result = snd_seq_drain_output(handle_);
    if (result == 0) return;
    if (result > 0) continue;
    // The first event left was refused. Everything still held is taken out,
    // each with its data (the buffer keeps an event's data right after it),
    // so that nothing overtakes the refused event while it waits.
    std::vector<std::vector<unsigned char>> held;
    for (snd_seq_event_t* extracted; snd_seq_extract_output(handle_, &extracted) >= 0;) {
      const auto* begin = reinterpret_cast<const unsigned char*>(extracted);
      held.emplace_back(begin, begin + snd_seq_event_length(extracted));
    }
    if (held.empty()) return;
    // One refused for another reason (its destination gone) is dropped.
    if (result != -EAGAIN) held.erase(held.begin());
    sendRefused(held);
  }
}

// Sends the events taken out of the output buffer, the first of them refused
// for want of room in its receiver's pool. By then the kernel has marked that
// receiver's queue overflowed and will empty it at the receiver's next read:
// what waiting saves is this one event, so the pacer leaves other senders
// room to make refusals rare.
void Sequencer::sendRefused(std::vector<std::vector<unsigned char>>& held) {
  bool first = true;
  for (std::vector<unsigned char>& bytes : held) {
    snd_seq_event_t event;
    std::memcpy(&event, bytes.data(), sizeof event);
    if (snd_seq_ev_is_variable(&event)) event.data.ext.ptr = bytes.data() + sizeof event;
    if (first) {
      first = false;
      const bool variable = snd_seq_ev_is_variable(&event);
      const Outgoing refused{event.dest.client, event.dest.port, variable, variable ? event.data.ext.len : 0};
      // Another sender may take the room again before this one gets it.
      while (pacer_.awaitRefusedRoom(refused) && snd_seq_event_output_direct(handle_, &event) == -EAGAIN) {
      }
      continue;
    }
    if (snd_seq_event_output_buffer(handle_, &event) < 0) {
      snd_seq_drain_output(handle_);
      snd_seq_event_output_buffer(handle_, &event);
    }
  }
}

void Sequencer::finish() {
  std::lock_guard held(lock_);
  flushSendsUnderLock();
  pacer_.awaitWire();
}

void Sequencer::waitUntil(Clock::time_point until) {
  lock_.unlock();
  std::this_thread::sleep_until(until);
  lock_.lock();
}

Room Sequencer::roomIn(const Queue& queue) {
  // What is told must count every event sent before.
  flushSendsUnderLock();
  if (queue.kind == Queue::pool) {
    const Pool pool = inputPool(fd_, queue.client);
    return pool.free < 0 ? unseen : Room{pool.free, pool.size};
  }
  return rawRoom(readRawDevice(queue.card, queue.device), queue);
}

std::vector<Queue> Sequencer::queuesBehind(int client, int port) {
  std::vector<Queue> queues;
  collectQueues(client, port, false, queues);
  return queues;
}

// The queues one port's events land in. `forwarded` is set for the
// receivers of a forwarding port, whose own forwarding is not followed.
void Sequencer::collectQueues(int clientNumber, int portNumber, bool forwarded, std::vector<Queue>& queues) {
  snd_seq_client_info_t* client;
  snd_seq_port_info_t* port;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&port);
  if (snd_seq_get_any_client_info(handle_, clientNumber, client) < 0) return;
  if (snd_seq_client_info_get_type(client) == SND_SEQ_USER_CLIENT) {
    queues.push_back({.kind = Queue::pool, .client = clientNumber});
    return;
  }
  if (snd_seq_get_any_port_info(handle_, clientNumber, portNumber, port) < 0) return;
  const KernelPort kernelPort{snd_seq_client_info_get_card(client), portNumber, snd_seq_port_info_get_type(port),
                              snd_seq_port_info_get_name(port)};
  if (kernelPort.card >= 0) {
    if (const std::optional<Queue> queue = readRawQueueOf(kernelPort)) queues.push_back(*queue);
    // A port of a card's driver that is not a raw MIDI buffer's cannot be
    // seen into; what its read side sends is its own, not ours passed on.
    return;
  }
  // A kernel port without a card that can also be read from, such as Midi
  // Through, passes each event on to the ports subscribed to it.
  if (forwarded || !(snd_seq_port_info_get_capability(port) & SND_SEQ_PORT_CAP_READ)) return;
  snd_seq_query_subscribe_t* query;
  snd_seq_query_subscribe_alloca(&query);
  snd_seq_addr_t root{static_cast<unsigned char>(clientNumber), static_cast<unsigned char>(portNumber)};
  snd_seq_query_subscribe_set_root(query, &root);
  snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_READ);
  snd_seq_query_subscribe_set_index(query, 0);
  while (snd_seq_query_port_subscribers(handle_, query) >= 0) {
    const snd_seq_addr_t* receiver = snd_seq_query_subscribe_get_addr(query);
    collectQueues(receiver->client, receiver->port, true, queues);
    snd_seq_query_subscribe_set_index(query, snd_seq_query_subscribe_get_index(query) + 1);
  }
}

void Sequencer::subscribe(int sourcePort, MIDIEndpointRef destination) {
  if (subscribed_.contains(destination)) return;
  const int err = snd_seq_connect_to(handle_, sourcePort, clientOf(destination), portOf(destination));
  if (err == 0 || err == -EBUSY) subscribed_.insert(destination);
}

// An announcement the main loop has not yet taken may be waiting: a host
// that makes a port and names it at once must find it.
bool Sequencer::announcementWaiting() {
  pollfd fd;
  if (snd_seq_poll_descriptors(handle_, &fd, 1, POLLIN) != 1) return true;
  return ::poll(&fd, 1, 0) != 0 || snd_seq_event_input_pending(handle_, 0) > 0;
}

void Sequencer::list() {
  destinations_.clear();
  snd_seq_client_info_t* clientInfo;
  snd_seq_port_info_t* portInfo;
  snd_seq_client_info_alloca(&clientInfo);
  snd_seq_port_info_alloca(&portInfo);
  snd_seq_client_info_set_client(clientInfo, -1);
  while (snd_seq_query_next_client(handle_, clientInfo) >= 0) {
    const int client = snd_seq_client_info_get_client(clientInfo);
    if (client == SND_SEQ_CLIENT_SYSTEM || client == ownClient_) continue;
    snd_seq_port_info_set_client(portInfo, client);
    snd_seq_port_info_set_port(portInfo, -1);
    // Each request is a system call: ask for no port after the last.
    for (int ports = snd_seq_client_info_get_num_ports(clientInfo); ports > 0; --ports) {
      if (snd_seq_query_next_port(handle_, portInfo) < 0) break;
      if (isDestination(portInfo))
        destinations_.push_back({endpointOf(client, snd_seq_port_info_get_port(portInfo)),
                                 snd_seq_port_info_get_name(portInfo), snd_seq_client_info_get_name(clientInfo)});
    }
  }
  listCurrent_ = true;
}

// Collects the notifications waiting on the handle. Only the system client
// may announce: anyone could write to the listener directly.
void Sequencer::takeAnnouncements(std::vector<std::int32_t>& ids) {
  snd_seq_event_t* event;
  for (;;) {
    const int result = snd_seq_event_input(handle_, &event);
    if (result == -ENOSPC) {
      // The kernel emptied our input queue: announcements were lost, and
      // with them perhaps a departure that ended a subscription.
      subscribed_.clear();
      listCurrent_ = false;
      pacer_.forgetRoutes();
      ids.push_back(midi::setupChanged);
      continue;
    }
    if (result < 0) return;
    if (event->source.client != SND_SEQ_CLIENT_SYSTEM || event->source.port != SND_SEQ_PORT_SYSTEM_ANNOUNCE)
      continue;
    // A subscription ends with the port it reaches, and a later port may
    // take the same address.
    if (event->type == SND_SEQ_EVENT_PORT_EXIT) {
      subscribed_.erase(endpointOf(event->data.addr.client, event->data.addr.port));
    } else if (event->type == SND_SEQ_EVENT_CLIENT_EXIT) {
      std::erase_if(subscribed_, [&](MIDIEndpointRef e) { return clientOf(e) == event->data.addr.client; });
    }
    pacer_.forgetRoutes();
    ids.push_back(notificationID(*event));
    if (ids.back() == midi::setupChanged) listCurrent_ = false;
  }
}

void Sequencer::deliverAnnouncements(midi::NotificationHandler handler) {
  std::vector<pollfd> fds;
  {
    std::lock_guard held(lock_);
    fds.resize(snd_seq_poll_descriptors_count(handle_, POLLIN));
    snd_seq_poll_descriptors(handle_, fds.data(), fds.size(), POLLIN);
  }
  std::vector<std::int32_t> ids;
  for (;;) {
    ::poll(fds.data(), fds.size(), -1);
    ids.clear();
    {
      std::lock_guard held(lock_);
      takeAnnouncements(ids);
    }
    for (const std::int32_t id : ids) handler(midi::Notification{id, sizeof(midi::Notification)});
  }
}

}  // namespace alsa
