// What the bridge does about a device's driver that holds a long message too
// long, or is not ready for a message as long: when it is reset, how long it
// is waited for then, and how the SysEx the reset cut is mended. Kept apart
// from WinMM and from the handle: a handle may be left to its driver, and what
// the device is owed stays the device's. Why: doc/windows.md, "A stalled driver".
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

namespace winmm {

using Clock = std::chrono::steady_clock;

struct Timing {
  // How long a driver may hold a long message, or not be ready for a
  // message, before it has stalled and is reset; as long again after the
  // reset and a buffer it holds is left to it.
  std::chrono::milliseconds stall{5000};
  // How long a device that stalled is given per message from then on,
  // until it finishes a long one within that time again: 256 bytes take
  // 82 ms on a MIDI cable.
  std::chrono::milliseconds prompt{250};
  // At exit, how long a device with messages held for it may take nothing
  // before they are given up.
  std::chrono::milliseconds exitGiveUp{30000};
};

class StallPolicy {
 public:
  explicit StallPolicy(const Timing& timing) : timing_(timing) {}

  // What the driver did with a message; one it was not ready for until it
  // was reset counts as reset.
  enum class Outcome { done, reset, kept };

  // When a message first offered to the driver at `sent` is to be reset if
  // the driver still holds it or is still not ready for it; after a reset at
  // `reset`, when a buffer it holds is left to it.
  Clock::time_point resetAt(Clock::time_point sent) const { return sent + (givenUp_ ? timing_.prompt : timing_.stall); }
  Clock::time_point leaveAt(Clock::time_point reset) const { return reset + timing_.stall; }

  // A whole message is to go: any status but real-time ends a SysEx, and
  // the dropping of one a reset cut.
  void message(std::uint8_t status);

  // Of a piece passed through, shaped as midi/framer.h says, what is to go:
  // all of it, or nothing while the rest of a cut SysEx is dropped, its data
  // and its own F7; a real-time byte goes without ending that, and a piece
  // that begins with any other status byte goes and ends it.
  std::span<const std::uint8_t> passThrough(std::span<const std::uint8_t> bytes);

  // Whether the device is owed the F7 that ends a SysEx a reset cut, to go
  // before anything else; ended() once it has gone to the driver.
  bool owesEnd() const { return owesEnd_; }
  void ended() { owesEnd_ = false; }

  // The message `bytes` (a piece shaped as midi/framer.h says) was offered
  // to the driver, which did `outcome` with it.
  void sent(std::span<const std::uint8_t> bytes, Outcome outcome);

 private:
  Timing timing_;
  bool inSysex_ = false;   // what went so far leaves a SysEx open
  bool owesEnd_ = false;   // a reset cut a SysEx and its F7 has not gone
  bool dropping_ = false;  // the rest of that SysEx is not to go
  bool givenUp_ = false;   // the device stalled and has not finished a buffer in time since
};

}  // namespace winmm
