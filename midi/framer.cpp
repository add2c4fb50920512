#include "midi/framer.h"

#include <algorithm>

namespace midi {

int dataBytesAfter(std::uint8_t status) {
  if (status < 0x80) return -1;
  if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 1 : 2;  // program change and channel pressure take one
  switch (status) {
    case 0xF1:  // time code quarter frame
    case 0xF3:  // song select
      return 1;
    case 0xF2:  // song position
      return 2;
    case 0xF6:  // tune request
      return 0;
    case 0xF9:
    case 0xFD:
      return -1;  // undefined real-time
    default:
      return status >= 0xF8 ? 0 : -1;  // real-time; SysEx, F7 and the undefined F4, F5
  }
}

Framer::Framer(FramerSink& sink, std::size_t longestRun, CutShort cutShort)
    : sink_(sink), longestRun_(std::clamp<std::size_t>(longestRun, 1, sizeof run_)), cutShort_(cutShort) {}

void Framer::appendRun(std::uint8_t byte) {
  run_[runLength_++] = byte;
  if (runLength_ == longestRun_) flushRun();
}

void Framer::flushRun() {
  if (runLength_ == 0) return;
  sink_.passThrough({run_, runLength_});
  runLength_ = 0;
}

// A message cut short is not lost: its bytes pass through as they came, or
// after their running status.
void Framer::abandonPending() {
  if (pendingLength_ > 0 && pending_[0] < 0x80 && cutShort_ == CutShort::withStatus) appendRun(status_);
  for (std::size_t i = 0; i < pendingLength_; ++i) appendRun(pending_[i]);
  pendingLength_ = 0;
  status_ = 0;
}

void Framer::put(std::uint8_t byte) {
  if (byte >= 0xF8) {
    flushRun();
    if (dataBytesAfter(byte) == 0)
      sink_.message({&byte, 1});
    else
      sink_.passThrough({&byte, 1});
  } else if (byte == 0xF7) {
    abandonPending();
    appendRun(byte);
    flushRun();
    inRun_ = false;
  } else if (byte & 0x80) {
    abandonPending();
    flushRun();
    const int wanted = dataBytesAfter(byte);
    inRun_ = wanted < 0;
    if (inRun_) {
      appendRun(byte);
    } else if (wanted == 0) {
      sink_.message({&byte, 1});
    } else {
      status_ = byte;
      dataWanted_ = static_cast<std::size_t>(wanted);
      pending_[pendingLength_++] = byte;
    }
  } else if (inRun_ || status_ == 0) {
    inRun_ = true;
    appendRun(byte);
  } else {
    pending_[pendingLength_++] = byte;
    const std::uint8_t* data = pending_[0] & 0x80 ? pending_ + 1 : pending_;
    if (static_cast<std::size_t>(pending_ + pendingLength_ - data) < dataWanted_) return;
    const std::uint8_t whole[3] = {status_, data[0], dataWanted_ > 1 ? data[1] : std::uint8_t{0}};
    sink_.message({whole, 1 + dataWanted_});
    pendingLength_ = 0;
    // Only channel messages leave a running status behind.
    if (status_ >= 0xF0) status_ = 0;
  }
}

void Framer::finish() {
  abandonPending();
  flushRun();
  inRun_ = false;
}

}  // namespace midi
