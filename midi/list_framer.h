// The lists of one command cut into messages as one stream: for the services
// that must hand their system whole messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "midi/framer.h"
#include "midi/service.h"

namespace midi {

// Where a packet list goes.
struct Place {
  MIDIPortRef port = 0;
  MIDIEndpointRef destination = 0;
  bool operator==(const Place&) const = default;
};

// Whether a list of `packets` chunks of maxPacketData bytes each, `dataBytes`
// in all, has no room for one more: the sender fills a list so only when the
// command goes on in the next list.
bool isFullList(std::size_t packets, std::size_t dataBytes);

// Cuts the packet lists a service is handed into messages. A list that is
// full (isFullList, every packet maxPacketData bytes) means more of the same
// command follows: what it ends with unfinished, a message cut short or the
// rest of a run, is held for the next list to the same place, so that a
// message the lists split goes whole and running status holds across them.
// Any other list is finished at its end. The service sends what is held, with
// finish, before it sends to another place (held() tells where it belongs)
// and on flushSends. Not thread-safe: the service guards it as it guards its
// sends.
class ListFramer final : FramerSink {
 public:
  explicit ListFramer(std::size_t longestRun, CutShort cutShort = CutShort::asItCame);
  ListFramer(const ListFramer&) = delete;
  ListFramer& operator=(const ListFramer&) = delete;

  // Where the held end of the last list goes, or nothing when none is held.
  std::optional<Place> held() const;

  // Begins a list to `place`: the pieces go to `sink` until end. An end held
  // for another place is to be finished first.
  void begin(Place place, FramerSink& sink);
  // One packet's bytes, in order.
  void put(std::span<const std::uint8_t> packet);
  // Ends the list: its end is held if the list is full, and sent otherwise.
  void end();

  // Sends what is held, if anything, to `sink`, the held place's.
  void finish(FramerSink& sink);

 private:
  void message(std::span<const std::uint8_t> bytes) override;
  void passThrough(std::span<const std::uint8_t> bytes) override;

  Framer framer_;
  FramerSink* sink_ = nullptr;
  Place place_;
  bool holding_ = false;
  std::size_t packets_ = 0;
  std::size_t dataBytes_ = 0;
  bool everyPacketFull_ = true;
};

}  // namespace midi
