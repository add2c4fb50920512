#include "midi/list_framer.h"

namespace midi {

namespace {

class Dropped final : public FramerSink {
 public:
  void message(std::span<const std::uint8_t>) override {}
  void passThrough(std::span<const std::uint8_t>) override {}
};
Dropped dropped;

}  // namespace

bool isFullList(std::size_t packets, std::size_t dataBytes) {
  return packets > 0 && packetListSize(packets + 1, dataBytes + maxPacketData) > maxPacketListSize;
}

ListFramer::ListFramer(std::size_t longestRun, CutShort cutShort) : framer_(*this, longestRun, cutShort) {}

std::optional<Place> ListFramer::held() const {
  if (!holding_) return std::nullopt;
  return place_;
}

void ListFramer::begin(Place place, FramerSink& sink) {
  // An end the caller did not finish is dropped rather than sent to a place
  // it was not meant for.
  if (holding_ && place != place_) finish(dropped);
  place_ = place;
  sink_ = &sink;
  packets_ = dataBytes_ = 0;
  everyPacketFull_ = true;
}

void ListFramer::put(std::span<const std::uint8_t> packet) {
  ++packets_;
  dataBytes_ += packet.size();
  everyPacketFull_ = everyPacketFull_ && packet.size() == maxPacketData;
  for (const std::uint8_t byte : packet) framer_.put(byte);
}

void ListFramer::end() {
  holding_ = everyPacketFull_ && isFullList(packets_, dataBytes_);
  if (!holding_) framer_.finish();
  sink_ = nullptr;
}

void ListFramer::finish(FramerSink& sink) {
  if (!holding_) return;
  holding_ = false;
  sink_ = &sink;
  framer_.finish();
  sink_ = nullptr;
}

void ListFramer::message(std::span<const std::uint8_t> bytes) { sink_->message(bytes); }

void ListFramer::passThrough(std::span<const std::uint8_t> bytes) { sink_->passThrough(bytes); }

}  // namespace midi
