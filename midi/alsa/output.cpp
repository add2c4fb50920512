#include "midi/alsa/output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "midi/alsa/address.h"

namespace alsa {

namespace {

// An event refused for want of room is looked at again no sooner: the room
// it found had been taken by another sender.
constexpr Clock::duration refusedRetry = std::chrono::milliseconds(1);
// At exit, a destination whose receiver has taken nothing for this long is
// given up on.
constexpr Clock::duration exitPatience = std::chrono::seconds(30);

Outgoing outgoing(const snd_seq_event_t& event) {
  const bool variable = snd_seq_ev_is_variable(&event);
  return {event.dest.client, event.dest.port, variable, variable ? event.data.ext.len : 0};
}

}  // namespace

Output::~Output() {
  if (encoder_ != nullptr) snd_midi_event_free(encoder_);
}

int Output::open() {
  bufferSize_ = snd_seq_get_output_buffer_size(connection_.handle);
  return snd_midi_event_new(16, &encoder_);
}

// The kernel tells a program of each subscription to its ports with a
// notice in its pool, which the pacer must see.
bool Output::subscribe(MIDIEndpointRef destination) {
  // A new subscription could reach a program that took the address of one
  // that left: what came is taken in first.
  if (!subscriptions_.subscribed(destination) && beforeWrite_) {
    beforeWrite_();
    if (dropped(destination)) return false;
  }
  subscribeNow(destination);
  return true;
}

void Output::subscribeNow(MIDIEndpointRef destination) {
  if (subscriptions_.subscribe(destination) == 0) pacer_.roomStale(clientOf(destination), portOf(destination));
}

void Output::queue(MIDIEndpointRef destination, std::span<const std::uint8_t> piece, Piece kind) {
  droppedPorts_.clear();
  droppedClients_.clear();
  if (!subscribe(destination)) return;
  snd_seq_event_t event = kind == Piece::message ? messageEvent(encoder_, piece) : passThroughEvent(piece);
  address(event, connection_.sourcePort, clientOf(destination), portOf(destination));
  write(event);
}

// An event goes at once where its destination holds nothing and its
// receiver has room; else it waits behind what the destination holds.
void Output::write(snd_seq_event_t& event) {
  const MIDIEndpointRef destination = endpointOf(event.dest.client, event.dest.port);
  Clock::time_point lookAt{};
  bool wake = false;
  while (!outboxes_.holds(destination)) {
    const Step step = letGoStep(destination, event, lookAt, wake);
    if (step == Step::whole) return;
    if (step == Step::wait) break;
    // A refusal found as the buffer is written out may hand events back to
    // this destination: then they go first.
    if (step == Step::writeFirst) {
      writeOut();
      if (dropped(destination)) return;
    }
  }
  // The time counts only where the destination begins to hold: read for
  // every held event, it cost a clock read each (a system call on a machine
  // whose clock is the HPET).
  const bool began = !outboxes_.holds(destination);
  outboxes_.pushBack(destination, event, began ? time_.now() : Clock::time_point{});
  if (began) {
    outboxes_.lookAgainAt(destination, lookAt);
    wake_.wakeBy(lookAt);
  }
}

// One step of letting the event go: all of it, or the piece of it that a
// raw MIDI port has room for, after which `event` is what is left; or not
// before `lookAt`; or not before the output buffer is written out, for the
// room it needs or for the pacer to see the receiver's room.
Output::Step Output::letGoStep(MIDIEndpointRef destination, snd_seq_event_t& event, Clock::time_point& lookAt,
                               bool& wake) {
  const std::size_t pending = snd_seq_event_output_pending(connection_.handle);
  if (pending > 0) {
    const std::size_t length = sizeof event + (snd_seq_ev_is_variable(&event) ? event.data.ext.len : 0);
    if (pending + length > bufferSize_) return Step::writeFirst;
    // The kernel's write answers an event refused after others with the
    // bytes before it, and alsa-lib then writes the refused one again: to
    // a port that passes events on, the readers that took it the first time
    // would take it twice. First in its write, its refusal is answered as
    // such. Subscriptions made or undone make it asked again.
    if (passesOn(destination)) return Step::writeFirst;
  }
  const Verdict verdict = pacer_.judge(outgoing(event), pending == 0);
  if (verdict.kind == Verdict::look) return Step::writeFirst;
  if (verdict.kind == Verdict::wait) {
    lookAt = verdict.lookAgainAt;
    return Step::wait;
  }
  wake = verdict.wake;
  // Nearly always the destination of the event before.
  if ((buffered_.empty() || buffered_.back() != destination) &&
      std::find(buffered_.begin(), buffered_.end(), destination) == buffered_.end())
    buffered_.push_back(destination);
  if (!snd_seq_ev_is_variable(&event) || verdict.bytes >= event.data.ext.len) {
    snd_seq_event_output_buffer(connection_.handle, &event);
    return Step::whole;
  }
  // A raw MIDI port takes a piece of it now: the piece goes as an event of
  // its own, the rest waits.
  snd_seq_event_t piece = event;
  auto* data = static_cast<unsigned char*>(event.data.ext.ptr);
  snd_seq_ev_set_variable(&piece, verdict.bytes, data);
  snd_seq_event_output_buffer(connection_.handle, &piece);
  snd_seq_ev_set_variable(&event, event.data.ext.len - verdict.bytes, data + verdict.bytes);
  return Step::piece;
}

bool Output::passesOn(MIDIEndpointRef destination) {
  if (passingDestination_ != destination) {
    passingDestination_ = destination;
    passing_ = view_.passesEventsOnToSeveral(destination);
  }
  return passing_;
}

void Output::moveHeld() {
  const Clock::time_point now = time_.now();
  moving_.assign(outboxes_.holding().begin(), outboxes_.holding().end());
  droppedPorts_.clear();
  droppedClients_.clear();
  for (const MIDIEndpointRef destination : moving_) {
    if (!outboxes_.holds(destination) || outboxes_.lookAt(destination) > now) continue;
    if (!subscribe(destination)) continue;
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

// Events already in the output buffer go out after this: each destination
// among them whose subscription was undone since they were queued is
// subscribed to again first.
void Output::resubscribeBuffered() {
  // The announcements were taken in as the write began.
  for (const MIDIEndpointRef destination : buffered_) subscribeNow(destination);
}

bool Output::dropped(MIDIEndpointRef destination) const {
  return std::find(droppedPorts_.begin(), droppedPorts_.end(), destination) != droppedPorts_.end() ||
         std::find(droppedClients_.begin(), droppedClients_.end(), clientOf(destination)) != droppedClients_.end();
}

void Output::writeOut() {
  if (snd_seq_event_output_pending(connection_.handle) == 0) return;
  if (beforeWrite_) {
    beforeWrite_();
    if (snd_seq_event_output_pending(connection_.handle) == 0) return;
  }
  // Each destination whose subscription another program undid since its
  // events were buffered is subscribed to again first.
  resubscribeBuffered();
  for (;;) {
    const int result = snd_seq_drain_output(connection_.handle);
    if (result > 0) continue;
    if (result == 0) {
      for (const MIDIEndpointRef destination : buffered_) retried_.erase(destination);
      pacer_.written();
      break;
    }
    // The first event left was refused. It and everything behind it go back
    // to the front of their destinations' outboxes, in order, so that
    // nothing overtakes them; then the refused one is dealt with.
    std::vector<std::vector<unsigned char>> left;
    for (snd_seq_event_t* extracted; snd_seq_extract_output(connection_.handle, &extracted) >= 0;) {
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
    wake_.wakeBy(now);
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
// place (capabilities changed), once more. One to a port that passes events
// on is dropped, since the receivers that had room have it: sent again, they
// would get it twice. Any other is dropped, and where the port is gone, all
// its destination holds; the kernel also answers -ENOENT for a program that
// filters out the event's type, which may take those behind it.
void Output::handleRefused(snd_seq_event_t& event, int result) {
  const MIDIEndpointRef destination = endpointOf(event.dest.client, event.dest.port);
  const Clock::time_point now = time_.now();
  const bool passesOn = view_.passesEventsOn(destination);
  if (result == -EAGAIN && !passesOn) {
    pacer_.roomStale(event.dest.client, event.dest.port);
    outboxes_.lookAgainAt(destination, now + refusedRetry);
    return;
  }
  if ((result == -ENODEV || result == -EPERM) && !passesOn) {
    subscriptions_.forget(destination);
    const int made = subscriptions_.subscribe(destination);
    if (made == 0) pacer_.roomStale(event.dest.client, event.dest.port);
    if (made == 0 || (made == -EBUSY && !retried_.contains(destination))) {
      if (made == -EBUSY) retried_.insert(destination);
      outboxes_.lookAgainAt(destination, now);
      return;
    }
  }
  retried_.erase(destination);
  if (result == -ENOENT && !view_.exists(destination)) {
    outboxes_.drop(destination);
    return;
  }
  outboxes_.popFront(destination);
}

void Output::lookAtAll() {
  // Every destination is looked at before any is given up on.
  for (const MIDIEndpointRef destination : outboxes_.holding()) outboxes_.lookAgainAt(destination, time_.now());
}

Clock::time_point Output::giveUpOnStalled() {
  const Clock::time_point now = time_.now();
  Clock::time_point until = outboxes_.earliestLook();
  const std::vector<MIDIEndpointRef> holding = outboxes_.holding();
  for (const MIDIEndpointRef destination : holding) {
    const Clock::time_point giveUpAt = outboxes_.lastMoved(destination) + exitPatience;
    if (now >= giveUpAt)
      outboxes_.drop(destination);
    else
      until = std::min(until, giveUpAt);
  }
  return until;
}

void Output::dropClient(int client) {
  const std::vector<MIDIEndpointRef> holding = outboxes_.holding();
  for (const MIDIEndpointRef destination : holding)
    if (clientOf(destination) == client) outboxes_.drop(destination);
  dropBuffered(client, -1);
  droppedClients_.push_back(client);
}

void Output::dropBuffered(int client, int port) {
  const auto gone = [client, port](MIDIEndpointRef destination) {
    return clientOf(destination) == client && (port < 0 || portOf(destination) == port);
  };
  if (std::none_of(buffered_.begin(), buffered_.end(), gone)) return;
  std::vector<std::vector<unsigned char>> kept;
  for (snd_seq_event_t* extracted; snd_seq_extract_output(connection_.handle, &extracted) >= 0;) {
    if (gone(endpointOf(extracted->dest.client, extracted->dest.port))) continue;
    const auto* begin = reinterpret_cast<const unsigned char*>(extracted);
    kept.emplace_back(begin, begin + snd_seq_event_length(extracted));
  }
  for (std::vector<unsigned char>& bytes : kept) {
    snd_seq_event_t event;
    std::memcpy(&event, bytes.data(), sizeof event);
    if (snd_seq_ev_is_variable(&event)) event.data.ext.ptr = bytes.data() + sizeof event;
    snd_seq_event_output_buffer(connection_.handle, &event);
  }
  std::erase_if(buffered_, gone);
}

// Announcements were lost: whatever is held for a port that is no longer
// there is dropped.
void Output::dropGone() {
  const std::vector<MIDIEndpointRef> holding = outboxes_.holding();
  for (const MIDIEndpointRef destination : holding)
    if (!view_.exists(destination)) outboxes_.drop(destination);
}

}  // namespace alsa
