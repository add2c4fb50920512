#include "midi/alsa/dispatcher.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "midi/alsa/event_writer.h"

namespace alsa {

Dispatcher::~Dispatcher() {
  if (encoder_ != nullptr) snd_midi_event_free(encoder_);
}

int Dispatcher::open() {
  writer_.open();
  return snd_midi_event_new(16, &encoder_);
}

// The kernel's notice of a subscription takes a cell of the program's pool.
void Dispatcher::subscribeNow(MIDIEndpointRef destination) {
  if (subscriptions_.subscribe(destination) == 0)
    pacer_.roomStale(clientOf(destination), portOf(destination));
}

bool Dispatcher::queue(MIDIEndpointRef destination, std::span<const std::uint8_t> piece, Kind kind) {
  DestinationQueues::Held& held = queues_.push(destination, kind, piece);
  const midi::PieceQueue::Piece inHand{kind, piece.size(), midi::PieceQueue::recordSize(piece.size()), piece.data()};
  return held.waiting ? sendIfDue(destination, held, inHand) : send(destination, held, {}, inHand) == Stop::write;
}

// The write before took in announcements: a subscription another program
// undid meanwhile is made again.
bool Dispatcher::resume(MIDIEndpointRef destination) {
  DestinationQueues::Held* held = queues_.find(destination);
  if (held == nullptr) return false;
  subscribe(destination);
  return held->waiting ? sendIfDue(destination, *held) : send(destination, *held, {}) == Stop::write;
}

// Input faster than its receiver keeps a destination waiting: the reader sends
// what is due itself, sparing the receiver's processor a third thread.
bool Dispatcher::sendIfDue(MIDIEndpointRef destination, DestinationQueues::Held& held,
                           const midi::PieceQueue::Piece& inHand) {
  const Clock::time_point now = time_.now();
  const Stop stop = held.dueAt <= now ? send(destination, held, now, inHand) : Stop::wait;
  if (stop == Stop::done) queues_.forgetDone();
  return stop == Stop::write;
}

// Each piece not yet in alsa-lib's buffer becomes an event as it goes: all
// of it, or the part a raw MIDI port has room for, the rest waiting as the
// front piece.
Dispatcher::Stop Dispatcher::send(MIDIEndpointRef destination, DestinationQueues::Held& held, Clock::time_point now,
                                   const midi::PieceQueue::Piece& inHand) {
  std::uint8_t bytes[midi::maxPieceBytes];
  while (held.buffered < held.pieces.size()) {
    // The piece just queued, where it is all that is left, is read from
    // where the caller has it.
    const midi::PieceQueue::Piece piece = held.buffered + inHand.size == held.pieces.size()
                                              ? inHand
                                              : held.pieces.read(held.buffered, bytes);
    const std::span<const std::uint8_t> rest{piece.bytes + held.bufferedData, piece.length - held.bufferedData};
    snd_seq_event_t event = piece.kind == message ? messageEvent(encoder_, rest) : passThroughEvent(rest);
    address(event, connection_.sourcePort, clientOf(destination), portOf(destination));
    const bool pending = writer_.pending() > 0;
    // The kernel's write answers an event refused after others with the
    // bytes before it, and alsa-lib then writes the refused one again: to a
    // port that passes events on, the readers that took it the first time
    // would take it twice. First in its write, its refusal is answered as
    // such.
    if (pending && (!writer_.fits(event) || passesOn(destination))) return Stop::write;
    const bool variable = snd_seq_ev_is_variable(&event);
    const EventSize size{clientOf(destination), portOf(destination), variable, variable ? rest.size() : 0};
    const Verdict verdict = pacer_.judge(size, !pending);
    if (verdict.kind == Verdict::look) return Stop::write;
    if (verdict.kind == Verdict::wait) {
      // The time counts only where the destination begins to wait: read for
      // every piece, it cost a clock read each (a system call on a machine
      // whose clock is the HPET).
      queues_.wait(destination, held, verdict.lookAgainAt, held.waiting ? now : time_.now());
      wake_.wakeBy(verdict.lookAgainAt);
      return Stop::wait;
    }
    const bool whole = !variable || verdict.bytes >= event.data.ext.len;
    if (!whole) snd_seq_ev_set_variable(&event, verdict.bytes, event.data.ext.ptr);
    const auto length = static_cast<std::uint32_t>(KernelWriter::lengthOf(event));
    if (!writer_.buffer(event, {destination, length, static_cast<std::uint16_t>(whole ? rest.size() : verdict.bytes),
                                static_cast<std::uint16_t>(whole ? piece.size - held.bufferedData : 0)})) {
      // alsa-lib had no room for it: after a write, or, in an empty buffer,
      // never, when it is dropped as the kernel would refuse it.
      if (pending) return Stop::write;
      queues_.pop(held, piece.size);
      continue;
    }
    if (whole) {
      held.buffered += piece.size;
      held.bufferedData = 0;
    } else {
      held.bufferedData += verdict.bytes;
    }
    // A byte into a raw port's last room wakes its driver, and shows
    // nothing taken, even where it ends an event.
    if (held.waiting && !verdict.wake) held.lastProgress = now;
  }
  held.waiting = false;
  return Stop::done;
}

bool Dispatcher::passesOn(MIDIEndpointRef destination) {
  if (passingDestination_ != destination) {
    passingDestination_ = destination;
    passing_ = view_.passesEventsOnToSeveral(destination);
  }
  return passing_;
}

bool Dispatcher::sendDue() {
  const Clock::time_point now = time_.now();
  bool wantsWrite = false;
  for (const MIDIEndpointRef destination : queues_.waiting()) {
    DestinationQueues::Held& held = *queues_.find(destination);
    if (held.dueAt > now) continue;
    subscribe(destination);
    if (send(destination, held, now) == Stop::write) {
      wantsWrite = true;
      break;
    }
  }
  queues_.forgetDone();
  return wantsWrite;
}

void Dispatcher::writeOut() {
  if (writer_.pending() == 0) return;
  // Each destination whose subscription another program undid since its
  // events were buffered is subscribed to again first; the announcements
  // were taken in as the write began.
  MIDIEndpointRef last = 0;
  if (std::exchange(changed_, false))
    for (const KernelWriter::Entry& entry : writer_.entries())
      if (entry.destination != last) subscribe(last = entry.destination);
  const KernelWriter::Result result = writer_.writeOut();
  const std::vector<KernelWriter::Entry>& entries = writer_.entries();
  // What the kernel took comes off its queue: whole pieces a run at a time.
  DestinationQueues::Held* held = nullptr;
  last = 0;
  std::size_t whole = 0;
  for (std::size_t i = 0; i < result.taken; ++i) {
    const KernelWriter::Entry& entry = entries[i];
    if (entry.destination != last) held = queues_.find(last = entry.destination);
    if (held == nullptr) continue;
    whole += entry.record;
    if (entry.record > 0 && i + 1 < result.taken && entries[i + 1].destination == last) continue;
    queues_.pop(*held, whole);
    held->buffered -= whole;
    whole = 0;
    if (entry.record > 0) continue;
    queues_.trimFront(*held, entry.bytes);
    (held->buffered > 0 ? held->buffered : held->bufferedData) -= entry.bytes;
  }
  if (result.error == 0) {
    if (!retried_.empty())
      for (const KernelWriter::Entry& entry : entries) retried_.erase(entry.destination);
    writer_.drop();
    pacer_.written();
    return;
  }
  const MIDIEndpointRef refused = entries[result.taken].destination;
  unbuffer(time_.now());
  handleRefused(refused, result.error);
}

void Dispatcher::unbuffer(Clock::time_point now) {
  for (const KernelWriter::Entry& entry : writer_.entries()) {
    DestinationQueues::Held* held = queues_.find(entry.destination);
    if (held == nullptr || (held->buffered == 0 && held->bufferedData == 0)) continue;
    held->buffered = held->bufferedData = 0;
    queues_.wait(entry.destination, *held, now, now);
  }
  writer_.drop();
  wake_.wakeBy(now);
}

// The refused event's piece is first for its destination. Refused for room
// another sender took (the kernel marked that queue overflowed), it waits for
// room. Refused for want of a subscription (a hardware port's device closes
// with its last subscriber), it is tried after a new one, or once more where
// one stood. To a port that passes events on, whose readers with room have
// it, it is dropped. Any other is dropped, and all its destination holds where
// the port is gone (-ENOENT also answers a program filtering out its type).
void Dispatcher::handleRefused(MIDIEndpointRef destination, int result) {
  DestinationQueues::Held* held = queues_.find(destination);
  if (held == nullptr || held->pieces.empty()) return;
  const Clock::time_point now = time_.now();
  const bool passesOn = view_.passesEventsOn(destination);
  if (result == -EAGAIN && !passesOn) {
    queues_.wait(destination, *held, pacer_.refused(clientOf(destination), portOf(destination)), now);
    return;
  }
  if ((result == -ENODEV || result == -EPERM) && !passesOn) {
    subscriptions_.forget(destination);
    const int made = subscriptions_.subscribe(destination);
    if (made == 0) pacer_.roomStale(clientOf(destination), portOf(destination));
    if (made == 0 || (made == -EBUSY && !retried_.contains(destination))) {
      if (made == -EBUSY) retried_.insert(destination);
      queues_.wait(destination, *held, now, now);
      return;
    }
  }
  retried_.erase(destination);
  if (result == -ENOENT && !view_.exists(destination)) {
    drop(destination);
    return;
  }
  queues_.pop(*held, held->pieces.frontSize());
}

void Dispatcher::makeAllDue() {
  // Every destination is tried before any is given up on.
  const Clock::time_point now = time_.now();
  for (const MIDIEndpointRef destination : queues_.waiting()) queues_.find(destination)->dueAt = now;
}

// What waits in alsa-lib's buffer for a port that went is dropped with the
// rest of the buffer: another program may take its address before it is
// written. What the others hold stays theirs and goes again.
template <typename Gone>
void Dispatcher::dropIf(Gone gone) {
  const auto goneEntry = [&gone](const KernelWriter::Entry& entry) { return gone(entry.destination); };
  if (std::any_of(writer_.entries().begin(), writer_.entries().end(), goneEntry)) unbuffer(time_.now());
  queues_.dropIf(gone);
}

void Dispatcher::drop(MIDIEndpointRef destination) {
  dropIf([destination](MIDIEndpointRef held) { return held == destination; });
}

void Dispatcher::dropClient(int client) {
  dropIf([client](MIDIEndpointRef held) { return clientOf(held) == client; });
}

// Announcements were lost: whatever is held for a port that is no longer
// there is dropped.
void Dispatcher::dropGone() {
  dropIf([this](MIDIEndpointRef held) { return !queues_.find(held)->pieces.empty() && !view_.exists(held); });
}

}  // namespace alsa
