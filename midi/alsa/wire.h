// What a raw MIDI output's wire has been given: the bytes its driver took
// from the port's buffer and when, the pace it was seen to run at, and so when
// it is done. Asked at exit, since some drivers discard what they hold as the
// port closes, and for a driver that takes bytes only when written to.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace alsa {

using Clock = std::chrono::steady_clock;

// MIDI's wire, bytes a second.
inline constexpr double nominalWireRate = 3125;
// A wire seen to carry less is assumed to carry no less than this.
inline constexpr double slowestWireRate = nominalWireRate / 4;
// No driver holds more than this of its own (the serial UART driver holds
// 32 KiB) besides the port's 4 KiB buffer.
inline constexpr long driverHoldsAtMost = 64 * 1024;

// How often a port without room, or a wire at exit, is checked: a raw port
// drains about 31 bytes in this time at MIDI's rate.
inline constexpr Clock::duration rawPoll = std::chrono::milliseconds(10);

// The time `bytes` take on a wire at `rate`.
inline Clock::duration wireTime(double bytes, double rate) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bytes / rate));
}

class Wire {
 public:
  // The driver took `bytes` from the buffer by `now`, leaving `held` there.
  void took(Clock::time_point now, long bytes, long held);

  // Bytes the driver left in the buffer at a write were then taken at
  // `rate`, faster than MIDI's wire: a driver that takes on write takes no
  // faster than its wire makes room, one that takes by itself as its transport carries.
  void sawPace(double rate) { fastRate_ = std::max(fastRate_, rate); }

  bool paceSeen() const { return observedRate_ > 0; }
  // Whether sawPace saw it faster than MIDI's.
  bool fast() const { return fastRate_ > 0; }
  // Bytes a second: as seen, within MIDI's and a quarter of it, else MIDI's.
  double rate() const;
  // When the wire is done with all it was given, at rate(), or at the pace
  // sawPace saw, which MIDI's does not bound.
  Clock::time_point idleAt() const;
  // Where the driver took more than any driver can hold, faster than MIDI's
  // wire would make room, its wire is faster: when it is surely done with what
  // the driver still holds; none where the takes do not show that.
  std::optional<Clock::time_point> surelyIdleAt() const;

 private:
  struct Take {
    Clock::time_point at;
    long bytes;
  };
  static Clock::time_point carried(Clock::time_point idle, const Take& take, double rate);

  std::vector<Take> takes_;  // since the wire was last surely idle
  Clock::time_point lastTake_{};
  long heldAtTake_ = 0;
  long saturatedBytes_ = 0;  // taken while the buffer stayed full
  Clock::duration saturatedTime_{};
  double observedRate_ = 0;  // bytes a second, 0 until seen
  double fastRate_ = 0;      // the fastest sawPace saw, 0 until then
};

}  // namespace alsa
