// Events on their way out: queued once the pacer finds room for them, written
// out together, and what becomes of one the sequencer refuses.
#include <cerrno>
#include <cstring>

#include "midi/alsa/sequencer.h"

namespace alsa {

namespace {

// An event as alsa-lib's output buffer holds it, its data right after it.
snd_seq_event_t eventIn(std::vector<unsigned char>& bytes) {
  snd_seq_event_t event;
  std::memcpy(&event, bytes.data(), sizeof event);
  if (snd_seq_ev_is_variable(&event)) event.data.ext.ptr = bytes.data() + sizeof event;
  return event;
}

// A kernel port without a card that can also be read from, such as Midi
// Through, passes each event on to the ports subscribed to it.
bool passesOn(const snd_seq_client_info_t* client, const snd_seq_port_info_t* port) {
  return snd_seq_client_info_get_type(client) == SND_SEQ_KERNEL_CLIENT && snd_seq_client_info_get_card(client) < 0 &&
         (snd_seq_port_info_get_capability(port) & SND_SEQ_PORT_CAP_READ) != 0;
}

}  // namespace

bool Sequencer::passesEventsOn(MIDIEndpointRef destination) {
  snd_seq_client_info_t* client;
  snd_seq_port_info_t* port;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&port);
  return snd_seq_get_any_client_info(handle_, clientOf(destination), client) >= 0 &&
         snd_seq_get_any_port_info(handle_, clientOf(destination), portOf(destination), port) >= 0 &&
         passesOn(client, port);
}

void Sequencer::queuePaced(int sourcePort, MIDIEndpointRef destination, std::span<const std::uint8_t> piece,
                           Piece kind) {
  std::lock_guard held(lock_);
  sourcePort_ = sourcePort;
  destination_ = destination;
  subscribe(destination);
  EventWriter writer(encoder_, *this, sourcePort_, clientOf(destination), portOf(destination));
  if (kind == Piece::message)
    writer.message(piece);
  else
    writer.passThrough(piece);
  destination_ = 0;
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
    buffer(piece);
    if (!variable || (left -= allowed) == 0) return;
    data += allowed;
  }
}

void Sequencer::buffer(snd_seq_event_t& event) {
  if (snd_seq_event_output_buffer(handle_, &event) < 0) {
    flushSendsUnderLock();
    snd_seq_event_output_buffer(handle_, &event);
  }
  buffered_.insert(endpointOf(event.dest.client, event.dest.port));
}

void Sequencer::flushSends() {
  std::lock_guard held(lock_);
  flushSendsUnderLock();
}

void Sequencer::flushSendsUnderLock() {
  // While a refused event waits, nothing behind it may go.
  if (handlingRefusal_ || (buffered_.empty() && held_.empty())) return;
  takeAnnouncements();
  for (;;) {
    // Again on every round: a refused event's wait may have let another
    // program undo a subscription the events behind it need.
    resubscribeBuffered();
    const int result = snd_seq_drain_output(handle_);
    if (result > 0) continue;
    if (result < 0) {
      // The first event left was refused. Everything still in the buffer is
      // taken out, each with its data, and goes before what was held
      // already, so that nothing overtakes the refused event.
      std::vector<std::vector<unsigned char>> taken;
      for (snd_seq_event_t* extracted; snd_seq_extract_output(handle_, &extracted) >= 0;) {
        const auto* begin = reinterpret_cast<const unsigned char*>(extracted);
        taken.emplace_back(begin, begin + snd_seq_event_length(extracted));
      }
      held_.insert(held_.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
      if (held_.empty()) break;
      std::vector<unsigned char> refused = std::move(held_.front());
      held_.pop_front();
      handlingRefusal_ = true;
      handleRefused(refused, result);
      handlingRefusal_ = false;
    } else if (held_.empty()) {
      break;
    }
    // What was held goes on unchanged and in order, as much as the buffer
    // takes at a time.
    while (!held_.empty()) {
      snd_seq_event_t event = eventIn(held_.front());
      if (snd_seq_event_output_buffer(handle_, &event) < 0) break;
      held_.pop_front();
    }
  }
  buffered_.clear();
}

// Only the refused event is dealt with here; those behind it wait. One
// refused for want of room in a program's pool is sent again once there is
// room: by then the kernel has marked that receiver's queue overflowed and
// will empty it at the receiver's next read, so what waiting saves is this
// one event, and the pacer leaves other senders room to make refusals rare.
// One refused for want of a subscription (a hardware port whose last
// subscriber left closed its device; capabilities changed) is sent once more
// after a new subscription. Any other is dropped.
void Sequencer::handleRefused(std::vector<unsigned char>& bytes, int result) {
  snd_seq_event_t event = eventIn(bytes);
  const MIDIEndpointRef destination = endpointOf(event.dest.client, event.dest.port);
  if (result == -EAGAIN) {
    const bool variable = snd_seq_ev_is_variable(&event);
    const Outgoing refused{event.dest.client, event.dest.port, variable, variable ? event.data.ext.len : 0};
    // Another sender may take the room again before this one gets it, as
    // often as it likes: the bound runs from the first refusal.
    const Clock::time_point refusedAt = now();
    while (pacer_.awaitRefusedRoom(refused, refusedAt) && snd_seq_event_output_direct(handle_, &event) == -EAGAIN) {
    }
    return;
  }
  // A port that passes events on answers with the first refusal among its
  // receivers, after the others have the event: sent again, they would get
  // it twice.
  if ((result == -ENODEV || result == -EPERM) && !passesEventsOn(destination)) {
    subscribed_.erase(destination);
    subscribe(destination);
    if (subscribed_.contains(destination)) snd_seq_event_output_direct(handle_, &event);
  }
}

void Sequencer::finish() {
  std::lock_guard held(lock_);
  flushSendsUnderLock();
  pacer_.awaitWire();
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
  if (forwarded || !passesOn(client, port)) return;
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

}  // namespace alsa
