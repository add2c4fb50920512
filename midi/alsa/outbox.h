// What the ALSA service holds for each destination: the events its receiver
// has had no room for yet, in order, each destination apart from the others,
// so that one waiting for room holds up no other. Knows nothing of the
// kernel: the sequencer decides what goes (with the pacer) and writes it.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "midi/alsa/pacer.h"
#include "midi/service.h"

namespace alsa {

class Outboxes {
 public:
  // Holds the event (with its data, for a variable-length one) behind what
  // the destination holds already, or before it.
  void pushBack(MIDIEndpointRef destination, const snd_seq_event_t& event, Clock::time_point now);
  void pushFront(MIDIEndpointRef destination, const snd_seq_event_t& event, Clock::time_point now);
  // The first event held for the destination, its data (if any) right after
  // it; valid until the next call. nullptr when it holds nothing.
  snd_seq_event_t* front(MIDIEndpointRef destination);
  // Takes away the first event.
  void popFront(MIDIEndpointRef destination);
  // Takes away the first `bytes` of the first event's data, which went as an
  // event of their own; the rest stays first, and the destination's time of
  // last progress is left as it was.
  void trimFront(MIDIEndpointRef destination, std::size_t bytes);
  // The destination's receiver made room for what went.
  void moved(MIDIEndpointRef destination, Clock::time_point now);
  // Forgets what is held for the destination.
  void drop(MIDIEndpointRef destination);

  // Asked for every event: while no destination holds anything, as when
  // every receiver keeps up, it is answered without a lookup.
  bool holds(MIDIEndpointRef destination) const { return !holding_.empty() && boxHolds(destination); }
  // The destinations that hold events, in no particular order.
  const std::vector<MIDIEndpointRef>& holding() const { return holding_; }
  // Bytes held for all destinations, events and their data.
  std::size_t heldBytes() const { return heldBytes_; }

  // When the destination's first event is to be looked at again; and the
  // earliest such time of all.
  void lookAgainAt(MIDIEndpointRef destination, Clock::time_point at);
  Clock::time_point lookAt(MIDIEndpointRef destination) const;
  Clock::time_point earliestLook() const;
  // When the destination's receiver last made room, or it began to hold.
  Clock::time_point lastMoved(MIDIEndpointRef destination) const;

 private:
  // A destination's events in a ring of bytes that grows and is reused:
  // each event as a length and its bytes, wrapping at the ring's end.
  struct Box {
    std::vector<unsigned char> ring;
    std::size_t head = 0;
    std::size_t used = 0;
    std::size_t events = 0;
    Clock::time_point lookAt{};
    Clock::time_point lastMoved{};
  };

  bool boxHolds(MIDIEndpointRef destination) const;
  // The destination's box, or nullptr. A run of events mostly goes to one
  // destination, whose box is then found without hashing; a box stays where
  // it is until erased.
  Box* find(MIDIEndpointRef destination) {
    if (lastBox_ != nullptr && lastDestination_ == destination) return lastBox_;
    return findAnew(destination);
  }
  // The same without remembering: a run's box is remembered by the calls
  // that fill and empty it.
  const Box* find(MIDIEndpointRef destination) const;
  Box* findAnew(MIDIEndpointRef destination);
  Box& boxOf(MIDIEndpointRef destination, Clock::time_point now);
  void makeRoom(Box& box, std::size_t bytes);
  void copyIn(Box& box, std::size_t at, const void* from, std::size_t length);
  void copyOut(const Box& box, std::size_t at, void* to, std::size_t length) const;
  static std::size_t recordBytes(const snd_seq_event_t& event);
  void write(Box& box, std::size_t at, const snd_seq_event_t& event);
  void writeHeader(Box& box, std::size_t at, const snd_seq_event_t& event);

  std::unordered_map<MIDIEndpointRef, Box> boxes_;
  MIDIEndpointRef lastDestination_ = 0;
  Box* lastBox_ = nullptr;
  std::vector<MIDIEndpointRef> holding_;
  std::size_t heldBytes_ = 0;
  std::vector<unsigned char> front_;  // the first event, copied out whole
};

}  // namespace alsa
