/*
 * Keeps a byte ring for each destination, filled with records of a four-byte length, the event
 * struct and any variable data. A push finds or creates the box, grows its ring if needed and
 * writes a record at either end; front() copies the first record into one shared buffer, and
 * popFront() or trimFront() then shortens the ring. Between calls, holding_ lists exactly the
 * boxes with events and heldBytes_ is the sum of their used bytes, length prefixes included, so
 * code that changes a box must keep both in step.
 */
#include "midi/alsa/outbox.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace alsa {

namespace {

using Length = std::uint32_t;

}  // namespace

std::size_t Outboxes::recordBytes(const snd_seq_event_t& event) {
  return sizeof(Length) + sizeof event + (snd_seq_ev_is_variable(&event) ? event.data.ext.len : 0);
}

const Outboxes::Box* Outboxes::find(MIDIEndpointRef destination) const {
  if (lastBox_ != nullptr && lastDestination_ == destination) return lastBox_;
  const auto found = boxes_.find(destination);
  return found == boxes_.end() ? nullptr : &found->second;
}

Outboxes::Box* Outboxes::findAnew(MIDIEndpointRef destination) {
  const auto found = boxes_.find(destination);
  if (found == boxes_.end()) return nullptr;
  lastDestination_ = destination;
  lastBox_ = &found->second;
  return lastBox_;
}

Outboxes::Box& Outboxes::boxOf(MIDIEndpointRef destination, Clock::time_point now) {
  Box* const found = find(destination);
  Box& box = found != nullptr ? *found : boxes_[destination];
  // An emptied box stays in the map with its ring, so the event count, not a missing box, tells
  // that holding begins. The destination is listed before its event is counted, so the caller must
  // go on to add one.
  if (box.events == 0) {
    holding_.push_back(destination);
    box.lookAt = {};
    box.lastMoved = now;
  }
  return box;
}

// Grows the ring, the held bytes laid out from its start, when they and
// `bytes` more do not fit. A ring only grows: a destination sent to once in
// bulk keeps its room for the next time.
void Outboxes::makeRoom(Box& box, std::size_t bytes) {
  if (box.used + bytes <= box.ring.size()) return;
  // With 4000 of 4096 bytes used and 200 more to come, the new size is the larger of 8192 and
  // 4200.
  std::vector<unsigned char> grown(std::max({box.ring.size() * 2, box.used + bytes, std::size_t{4096}}));
  copyOut(box, 0, grown.data(), box.used);
  box.ring = std::move(grown);
  box.head = 0;
}

void Outboxes::copyIn(Box& box, std::size_t at, const void* from, std::size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(from);
  const std::size_t start = (box.head + at) % box.ring.size();
  // With a ring of 4096 and a start of 4090, ten bytes go as six at the end and four at the
  // beginning. The caller must have made room, or the copy overruns held records.
  const std::size_t first = std::min(length, box.ring.size() - start);
  std::memcpy(box.ring.data() + start, bytes, first);
  std::memcpy(box.ring.data(), bytes + first, length - first);
}

void Outboxes::copyOut(const Box& box, std::size_t at, void* to, std::size_t length) const {
  // A new box has an empty ring, which makeRoom() copies from; returning here avoids a remainder
  // by zero.
  if (length == 0) return;
  auto* bytes = static_cast<unsigned char*>(to);
  const std::size_t start = (box.head + at) % box.ring.size();
  const std::size_t first = std::min(length, box.ring.size() - start);
  std::memcpy(bytes, box.ring.data() + start, first);
  std::memcpy(bytes + first, box.ring.data(), length - first);
}

void Outboxes::writeHeader(Box& box, std::size_t at, const snd_seq_event_t& event) {
  const Length length = static_cast<Length>(recordBytes(event) - sizeof(Length));
  copyIn(box, at, &length, sizeof length);
  // The stored struct still carries the sender's data pointer, which front() replaces.
  copyIn(box, at + sizeof length, &event, sizeof event);
}

void Outboxes::write(Box& box, std::size_t at, const snd_seq_event_t& event) {
  writeHeader(box, at, event);
  if (snd_seq_ev_is_variable(&event))
    copyIn(box, at + sizeof(Length) + sizeof event, event.data.ext.ptr, event.data.ext.len);
}

void Outboxes::pushBack(MIDIEndpointRef destination, const snd_seq_event_t& event, Clock::time_point now) {
  Box& box = boxOf(destination, now);
  const std::size_t bytes = recordBytes(event);
  makeRoom(box, bytes);
  write(box, box.used, event);
  box.used += bytes;
  ++box.events;
  heldBytes_ += bytes;
}

void Outboxes::pushFront(MIDIEndpointRef destination, const snd_seq_event_t& event, Clock::time_point now) {
  Box& box = boxOf(destination, now);
  const std::size_t bytes = recordBytes(event);
  makeRoom(box, bytes);
  // Adding the ring's size first keeps the unsigned subtraction from going below zero: head 10,
  // size 4096 and a record of 32 give 4074.
  box.head = (box.head + box.ring.size() - bytes) % box.ring.size();
  write(box, 0, event);
  box.used += bytes;
  ++box.events;
  heldBytes_ += bytes;
}

snd_seq_event_t* Outboxes::front(MIDIEndpointRef destination) {
  const Box* const found = find(destination);
  if (found == nullptr || found->events == 0) return nullptr;
  const Box& box = *found;
  Length length;
  copyOut(box, 0, &length, sizeof length);
  if (front_.size() < length) front_.resize(std::max<std::size_t>(length, sizeof(snd_seq_event_t) + 512));
  copyOut(box, sizeof length, front_.data(), length);
  auto* event = reinterpret_cast<snd_seq_event_t*>(front_.data());
  // Points into the shared buffer, which the next front() for any destination overwrites.
  if (snd_seq_ev_is_variable(event)) event->data.ext.ptr = front_.data() + sizeof *event;
  return event;
}

void Outboxes::moved(MIDIEndpointRef destination, Clock::time_point now) {
  if (Box* const found = find(destination)) found->lastMoved = now;
}

void Outboxes::popFront(MIDIEndpointRef destination) {
  Box* const found = find(destination);
  if (found == nullptr || found->events == 0) return;
  Box& box = *found;
  Length length;
  copyOut(box, 0, &length, sizeof length);
  const std::size_t bytes = sizeof length + length;
  box.head = (box.head + bytes) % box.ring.size();
  box.used -= bytes;
  heldBytes_ -= bytes;
  if (--box.events == 0) {
    box.head = 0;
    // This shrinks the vector that holding() returns by reference, so a loop over it that pops
    // needs its own copy.
    std::erase(holding_, destination);
  }
}

// The record's header moves up over the data that went, so the data left
// stays where it is and follows it as before.
void Outboxes::trimFront(MIDIEndpointRef destination, std::size_t bytes) {
  snd_seq_event_t* event = front(destination);
  // Trimming all the data is refused, since a whole event leaves through popFront().
  if (event == nullptr || !snd_seq_ev_is_variable(event) || bytes == 0 || bytes >= event->data.ext.len) return;
  Box& box = *find(destination);
  event->data.ext.len -= static_cast<unsigned int>(bytes);
  // With 30 of 100 data bytes gone, the head moves up 30 and the header, now saying 70, ends right
  // where the remaining data begins.
  box.head = (box.head + bytes) % box.ring.size();
  box.used -= bytes;
  heldBytes_ -= bytes;
  writeHeader(box, 0, *event);
}

void Outboxes::drop(MIDIEndpointRef destination) {
  const auto found = boxes_.find(destination);
  if (found == boxes_.end()) return;
  heldBytes_ -= found->second.used;
  if (found->second.events > 0) std::erase(holding_, destination);
  // Cleared before the erase, or the next find() could return a pointer to a destroyed box.
  if (lastBox_ == &found->second) lastBox_ = nullptr;
  boxes_.erase(found);
}

bool Outboxes::boxHolds(MIDIEndpointRef destination) const {
  const Box* const found = find(destination);
  return found != nullptr && found->events > 0;
}

void Outboxes::lookAgainAt(MIDIEndpointRef destination, Clock::time_point at) {
  if (Box* const found = find(destination)) found->lookAt = at;
}

Clock::time_point Outboxes::lookAt(MIDIEndpointRef destination) const {
  const Box* const found = find(destination);
  return found == nullptr ? Clock::time_point{} : found->lookAt;
}

Clock::time_point Outboxes::earliestLook() const {
  Clock::time_point earliest = Clock::time_point::max();
  // With nothing held the result stays at max, meaning no time is set. at() relies on each listed
  // destination having a box.
  for (const MIDIEndpointRef destination : holding_) earliest = std::min(earliest, boxes_.at(destination).lookAt);
  return earliest;
}

Clock::time_point Outboxes::lastMoved(MIDIEndpointRef destination) const {
  const Box* const found = find(destination);
  return found == nullptr ? Clock::time_point{} : found->lastMoved;
}

}  // namespace alsa
