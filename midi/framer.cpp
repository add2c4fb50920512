#include "midi/framer.h"

#include <algorithm>
#include <cstring>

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

void Framer::appendRun(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (runLength_ == 0 && data.size() >= longestRun_) {
      sink_.passThrough(data.first(longestRun_));
      data = data.subspan(longestRun_);
      continue;
    }
    const std::size_t taken = std::min(longestRun_ - runLength_, data.size());
    std::memcpy(run_ + runLength_, data.data(), taken);
    runLength_ += taken;
    data = data.subspan(taken);
    if (runLength_ == longestRun_) flushRun();
  }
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

namespace {

// How many bytes from the start are data bytes: eight at a time while they
// last, as a SysEx is all data bytes but its ends.
std::size_t dataBytesAtStart(std::span<const std::uint8_t> bytes) {
  constexpr std::uint64_t statusBits = 0x8080808080808080;
  std::size_t at = 0;
  for (std::uint64_t eight; at + 8 <= bytes.size(); at += 8) {
    std::memcpy(&eight, bytes.data() + at, 8);
    if (eight & statusBits) break;
  }
  while (at < bytes.size() && bytes[at] < 0x80) ++at;
  return at;
}

}  // namespace

void Framer::put(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // Data bytes that join a run, as put(byte) would append them one by one.
    if (bytes[0] < 0x80 && (inRun_ || status_ == 0)) {
      const std::size_t data = dataBytesAtStart(bytes);
      inRun_ = true;
      appendRun(bytes.first(data));
      bytes = bytes.subspan(data);
      continue;
    }
    put(bytes[0]);
    bytes = bytes.subspan(1);
  }
}

void Framer::finish() {
  abandonPending();
  flushRun();
  inRun_ = false;
}

}  // namespace midi
