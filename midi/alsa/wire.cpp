#include "midi/alsa/wire.h"

#include <algorithm>
#include <cstddef>

namespace alsa {

namespace {

using namespace std::chrono_literals;

// The wire's pace is measured over this much time with the buffer full.
constexpr Clock::duration rateWindow = 500ms;
// Bytes taken longer ago than what a driver may hold takes at the slowest
// wire are on the wire.
constexpr Clock::duration takesKept = std::chrono::duration_cast<Clock::duration>(
    std::chrono::duration<double>(driverHoldsAtMost / slowestWireRate));

}  // namespace

void Wire::took(Clock::time_point now, long bytes, long held) {
  takes_.push_back({now, bytes});
  // Where the buffer held at the take before all taken since, it never ran dry
  // in between: the driver took only what its wire made room for.
  if (heldAtTake_ >= bytes && held > 0) {
    saturatedBytes_ += bytes;
    saturatedTime_ += now - lastTake_;
    if (saturatedTime_ >= rateWindow) {
      observedRate_ = saturatedBytes_ / std::chrono::duration<double>(saturatedTime_).count();
      saturatedBytes_ = 0;
      saturatedTime_ = {};
    }
  }
  // Takes before a moment the wire was surely idle no longer count, nor do
  // those so old that no driver's buffer could still hold them.
  Clock::time_point idle{};
  std::size_t keepFrom = 0;
  for (std::size_t i = 0; i < takes_.size(); ++i) {
    if (idle <= takes_[i].at || now - takes_[i].at > takesKept) keepFrom = i;
    idle = carried(idle, takes_[i], slowestWireRate);
  }
  takes_.erase(takes_.begin(), takes_.begin() + static_cast<long>(keepFrom));
  lastTake_ = now;
  heldAtTake_ = held;
}

double Wire::rate() const {
  return paceSeen() ? std::clamp(observedRate_, slowestWireRate, nominalWireRate) : nominalWireRate;
}

Clock::time_point Wire::idleAt() const {
  const double pace = fast() ? fastRate_ : rate();
  Clock::time_point idle{};
  for (const Take& take : takes_) idle = carried(idle, take, pace);
  return idle;
}

std::optional<Clock::time_point> Wire::surelyIdleAt() const {
  if (takes_.size() < 2) return std::nullopt;
  long later = 0;
  for (std::size_t i = 1; i < takes_.size(); ++i) later += takes_[i].bytes;
  const double span = std::chrono::duration<double>(takes_.back().at - takes_.front().at).count();
  if (span <= 0) return std::nullopt;
  // Of what the driver took after its first take, all but what it can hold
  // went out on the wire in that time: the wire ran at least this fast.
  const double rate = static_cast<double>(later - driverHoldsAtMost) / span;
  if (rate <= nominalWireRate) return std::nullopt;
  // It holds no more than any driver can, and perhaps the first take too,
  // which the rate leaves out.
  return takes_.back().at + wireTime(static_cast<double>(driverHoldsAtMost + takes_.front().bytes), rate);
}

// When a wire free from `idle` on is done with a take carried at `rate`.
Clock::time_point Wire::carried(Clock::time_point idle, const Take& take, double rate) {
  return std::max(idle, take.at) + wireTime(static_cast<double>(take.bytes), rate);
}

}  // namespace alsa
