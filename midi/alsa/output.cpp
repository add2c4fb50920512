// Events on their way out: let go into alsa-lib's output buffer as far as
// their receivers have room, held for their destination where not, written
// out together, and what becomes of one the sequencer refuses.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "midi/alsa/sequencer.h"

namespace alsa {

namespace {

// A kernel port without a card that can also be read from, such as Midi
// Through, passes each event on to the ports subscribed to it.
bool passesOn(const snd_seq_client_info_t* client, const snd_seq_port_info_t* port) {
  return snd_seq_client_info_get_type(client) == SND_SEQ_KERNEL_CLIENT && snd_seq_client_info_get_card(client) < 0 &&
         (snd_seq_port_info_get_capability(port) & SND_SEQ_PORT_CAP_READ) != 0;
}

// An event refused for want of room is looked at again no sooner: the room
// it found had been taken by another sender.
constexpr Clock::duration refusedRetry = std::chrono::milliseconds(1);

Outgoing outgoing(const snd_seq_event_t& event) {
  const bool variable = snd_seq_ev_is_variable(&event);
  return {event.dest.client, event.dest.port, variable, variable ? event.data.ext.len : 0};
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
  std::unique_lock held(lock_);
  sourcePort_ = sourcePort;
  subscribe(destination);
  EventWriter writer(encoder_, *this, sourcePort_, clientOf(destination), portOf(destination));
  if (kind == Piece::message)
    writer.message(piece);
  else
    writer.passThrough(piece);
  // Pushing back on the host: the reader takes no more input while more
  // than the bound is held, so memory stays bounded and nothing is dropped.
  while (outboxes_.heldBytes() > heldBound_) {
    moveHeld();
    if (outboxes_.heldBytes() <= heldBound_) break;
    waitUnlocked(held, outboxes_.earliestLook());
  }
}

// An event goes at once where its destination holds nothing and its
// receiver has room; else it waits behind what the destination holds.
void Sequencer::write(snd_seq_event_t& event) {
  const MIDIEndpointRef destination = endpointOf(event.dest.client, event.dest.port);
  Clock::time_point lookAt{};
  bool wake = false;
  while (!outboxes_.holds(destination)) {
    const Step step = letGoStep(destination, event, lookAt, wake);
    if (step == Step::whole) return;
    if (step == Step::wait) break;
    // A refusal found as the buffer is written out may hand events back to
    // this destination: then they go first.
    if (step == Step::writeFirst) writeOut();
  }
  const bool began = !outboxes_.holds(destination);
  outboxes_.pushBack(destination, event, time_.now());
  if (began) {
    outboxes_.lookAgainAt(destination, lookAt);
    wakeMainLoopBy(lookAt);
  }
}

// One step of letting the event go: all of it, or the piece of it that a
// raw MIDI port has room for, after which `event` is what is left; or not
// before `lookAt`; or not before the output buffer is written out, for the
// room it needs or for the pacer to see the receiver's room.
Sequencer::Step Sequencer::letGoStep(MIDIEndpointRef destination, snd_seq_event_t& event, Clock::time_point& lookAt,
                                     bool& wake) {
  const std::size_t pending = snd_seq_event_output_pending(handle_);
  if (pending > 0 && pending + static_cast<std::size_t>(snd_seq_event_length(&event)) > snd_seq_get_output_buffer_size(handle_))
    return Step::writeFirst;
  const Verdict verdict = pacer_.judge(outgoing(event), pending == 0);
  if (verdict.kind == Verdict::look) return Step::writeFirst;
  if (verdict.kind == Verdict::wait) {
    lookAt = verdict.lookAgainAt;
    return Step::wait;
  }
  wake = verdict.wake;
  if (std::find(buffered_.begin(), buffered_.end(), destination) == buffered_.end()) buffered_.push_back(destination);
  if (!snd_seq_ev_is_variable(&event) || verdict.bytes >= event.data.ext.len) {
    snd_seq_event_output_buffer(handle_, &event);
    return Step::whole;
  }
  // A raw MIDI port takes a piece of it now: the piece goes as an event of
  // its own, the rest waits.
  snd_seq_event_t piece = event;
  auto* data = static_cast<unsigned char*>(event.data.ext.ptr);
  snd_seq_ev_set_variable(&piece, verdict.bytes, data);
  snd_seq_event_output_buffer(handle_, &piece);
  snd_seq_ev_set_variable(&event, event.data.ext.len - verdict.bytes, data + verdict.bytes);
  return Step::piece;
}

void Sequencer::moveHeld() {
  const Clock::time_point now = time_.now();
  moving_.assign(outboxes_.holding().begin(), outboxes_.holding().end());
  for (const MIDIEndpointRef destination : moving_) {
    if (!outboxes_.holds(destination) || outboxes_.lookAt(destination) > now) continue;
    subscribe(destination);
    while (const snd_seq_event_t* front = outboxes_.front(destination)) {
      snd_seq_event_t event = *front;
      const std::size_t length = snd_seq_ev_is_variable(&event) ? event.data.ext.len : 0;
      Clock::time_point lookAt{};
      bool wake = false;
      const Step step = letGoStep(destination, event, lookAt, wake);
      if (step == Step::wait) {
        outboxes_.lookAgainAt(destination, lookAt);
        break;
      }
      if (step == Step::writeFirst) {
        // What a refusal hands back goes before the event in hand, once the
        // destination's time to be looked at again has come.
        writeOut();
        if (outboxes_.lookAt(destination) > now) break;
        continue;
      }
      // The rest of a piece that went stays first without beginning to hold
      // anew, so a port fed a byte at a time is not taken to be taking.
      if (step == Step::piece)
        outboxes_.trimFront(destination, length - event.data.ext.len);
      else
        outboxes_.popFront(destination);
      // A byte into a raw port's last room wakes its driver, and shows
      // nothing taken, even where it ends an event.
      if (!wake) outboxes_.moved(destination, now);
    }
  }
  writeOut();
}

void Sequencer::flushSends() {
  std::lock_guard held(lock_);
  moveHeld();
}

void Sequencer::writeOut() {
  if (snd_seq_event_output_pending(handle_) == 0) return;
  // Each destination whose subscription another program undid since its
  // events were buffered is subscribed to again first.
  resubscribeBuffered();
  for (;;) {
    const int result = snd_seq_drain_output(handle_);
    if (result > 0) continue;
    if (result == 0) {
      for (const MIDIEndpointRef destination : buffered_) retried_.erase(destination);
      break;
    }
    // The first event left was refused. It and everything behind it go back
    // to the front of their destinations' outboxes, in order, so that
    // nothing overtakes them; then the refused one is dealt with.
    std::vector<std::vector<unsigned char>> left;
    for (snd_seq_event_t* extracted; snd_seq_extract_output(handle_, &extracted) >= 0;) {
      const auto* begin = reinterpret_cast<const unsigned char*>(extracted);
      left.emplace_back(begin, begin + snd_seq_event_length(extracted));
    }
    const Clock::time_point now = time_.now();
    for (auto it = left.rbegin(); it != left.rend(); ++it) {
      snd_seq_event_t event;
      std::memcpy(&event, it->data(), sizeof event);
      if (snd_seq_ev_is_variable(&event)) event.data.ext.ptr = it->data() + sizeof event;
      const MIDIEndpointRef destination = endpointOf(event.dest.client, event.dest.port);
      outboxes_.pushFront(destination, event, now);
      outboxes_.lookAgainAt(destination, now);
    }
    wakeMainLoopBy(now);
    if (!left.empty()) {
      snd_seq_event_t refused;
      std::memcpy(&refused, left.front().data(), sizeof refused);
      handleRefused(refused, result);
    }
    break;
  }
  buffered_.clear();
}

// The refused event is first in its destination's outbox. One refused for
// want of room in a program's pool, which another sender took, waits there
// for room like any other: the kernel has marked that receiver's queue
// overflowed by then, and the room left to other senders makes that rare.
// One refused for want of a subscription (a hardware port whose last
// subscriber left closed its device) is tried again after a new one, as
// often as another program undoes it; where the subscription was still in
// place (capabilities changed), once more. One to a port that passes events on is
// dropped, since the receivers that had room have it: sent again, they would
// get it twice. Any other is dropped, and where the port is gone, all its
// destination holds; the kernel also answers -ENOENT for a program that
// filters out the event's type, which may take those behind it.
void Sequencer::handleRefused(snd_seq_event_t& event, int result) {
  const MIDIEndpointRef destination = endpointOf(event.dest.client, event.dest.port);
  const Clock::time_point now = time_.now();
  const bool passesOn = passesEventsOn(destination);
  if (result == -EAGAIN && !passesOn) {
    pacer_.refused(event.dest.client, event.dest.port);
    outboxes_.lookAgainAt(destination, now + refusedRetry);
    return;
  }
  if ((result == -ENODEV || result == -EPERM) && !passesOn) {
    subscribed_.erase(destination);
    const int made = subscribe(destination);
    if (made == 0 || (made == -EBUSY && !retried_.contains(destination))) {
      if (made == -EBUSY) retried_.insert(destination);
      outboxes_.lookAgainAt(destination, now);
      return;
    }
  }
  retried_.erase(destination);
  snd_seq_port_info_t* port;
  snd_seq_port_info_alloca(&port);
  if (result == -ENOENT && snd_seq_get_any_port_info(handle_, event.dest.client, event.dest.port, port) < 0) {
    outboxes_.drop(destination);
    return;
  }
  outboxes_.popFront(destination);
}

void Sequencer::finish() {
  std::unique_lock held(lock_);
  // Every destination is looked at before any is given up on.
  for (const MIDIEndpointRef destination : outboxes_.holding()) outboxes_.lookAgainAt(destination, time_.now());
  moveHeld();
  // Whatever is held is delivered before the process ends with it, for as
  // long as its receiver goes on taking.
  while (!outboxes_.holding().empty()) {
    const Clock::time_point now = time_.now();
    Clock::time_point until = outboxes_.earliestLook();
    const std::vector<MIDIEndpointRef> holding = outboxes_.holding();
    for (const MIDIEndpointRef destination : holding) {
      const Clock::time_point giveUpAt = outboxes_.lastMoved(destination) + exitPatience_;
      if (now >= giveUpAt) outboxes_.drop(destination);
      else until = std::min(until, giveUpAt);
    }
    if (outboxes_.holding().empty()) break;
    waitUnlocked(held, until);
    moveHeld();
  }
  for (Clock::time_point until; !pacer_.wireDone(until);) waitUnlocked(held, until);
}

std::size_t Sequencer::heldBytes() {
  std::lock_guard held(lock_);
  return outboxes_.heldBytes();
}

Clock::time_point Sequencer::nextLook() {
  std::lock_guard held(lock_);
  return outboxes_.earliestLook();
}

// The reader waits without the handle: the main loop takes announcements
// and moves what is held meanwhile. What the output buffer holds goes first,
// so no destination waits for the reader's wait.
void Sequencer::waitUnlocked(std::unique_lock<std::mutex>& held, Clock::time_point until) {
  writeOut();
  held.unlock();
  time_.sleepUntil(until);
  held.lock();
}

Room Sequencer::roomIn(const Queue& queue) {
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
