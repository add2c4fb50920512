// What the ALSA service holds for each destination, in order and apart from
// the others, so that one waiting for room holds up no other.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "midi/alsa/wire.h"
#include "midi/service.h"
#include "midi/shared/piece_queue.h"

namespace alsa {

class DestinationQueues {
 public:
  struct Held {
    midi::PieceQueue pieces;
    // The record bytes from the front whose events are in alsa-lib's buffer,
    // and the bytes of the next piece there already: nothing comes off until
    // the kernel has it.
    std::size_t buffered = 0;
    std::size_t bufferedData = 0;
    // What is not in the buffer goes no sooner than dueAt.
    bool waiting = false;
    Clock::time_point dueAt{};
    // When its receiver last made room, or it began to wait.
    Clock::time_point lastProgress{};
  };

  // A run of pieces mostly goes to one destination, which is then found
  // without hashing; a Held stays where it is until dropped.
  Held* find(MIDIEndpointRef destination) {
    if (last_ != nullptr && lastDestination_ == destination) return last_;
    const auto found = held_.find(destination);
    if (found == held_.end()) return nullptr;
    lastDestination_ = destination;
    return last_ = &found->second;
  }

  Held& push(MIDIEndpointRef destination, std::uint8_t kind, std::span<const std::uint8_t> bytes) {
    Held* held = find(destination);
    if (held == nullptr) held = last_ = &held_[lastDestination_ = destination];
    held->pieces.push(kind, bytes);
    heldBytes_ += midi::PieceQueue::recordSize(bytes.size());
    return *held;
  }
  // Takes off the front records' `bytes`, or the first `bytes` of the front
  // piece.
  void pop(Held& held, std::size_t bytes) {
    held.pieces.pop(bytes);
    heldBytes_ -= bytes;
  }
  void trimFront(Held& held, std::size_t bytes) {
    held.pieces.trimFront(bytes);
    heldBytes_ -= bytes;
  }
  template <typename Gone>
  void dropIf(Gone gone) {
    for (auto it = held_.begin(); it != held_.end();) {
      if (!gone(it->first)) {
        ++it;
        continue;
      }
      heldBytes_ -= it->second.pieces.size();
      if (it->second.waiting) std::erase(waiting_, it->first);
      if (last_ == &it->second) last_ = nullptr;
      it = held_.erase(it);
    }
  }

  // The destination waits until `at`; `now` is when it began, where it did.
  void wait(MIDIEndpointRef destination, Held& held, Clock::time_point at, Clock::time_point now) {
    if (!held.waiting) {
      held.waiting = true;
      held.lastProgress = now;
      waiting_.push_back(destination);
    }
    held.dueAt = at;
  }
  // The destinations that wait, in no particular order; one that stops
  // waiting leaves it in forgetDone, which whoever ends a wait calls.
  const std::vector<MIDIEndpointRef>& waiting() const { return waiting_; }
  void forgetDone() {
    std::erase_if(waiting_, [this](MIDIEndpointRef destination) { return !find(destination)->waiting; });
  }
  Clock::time_point earliestDue() {
    Clock::time_point earliest = Clock::time_point::max();
    for (const MIDIEndpointRef destination : waiting_) earliest = std::min(earliest, find(destination)->dueAt);
    return earliest;
  }

  // Bytes held for all destinations, in alsa-lib's buffer or not.
  std::size_t heldBytes() const { return heldBytes_; }

 private:
  std::unordered_map<MIDIEndpointRef, Held> held_;
  MIDIEndpointRef lastDestination_ = 0;
  Held* last_ = nullptr;
  std::vector<MIDIEndpointRef> waiting_;
  std::size_t heldBytes_ = 0;
};

}  // namespace alsa
