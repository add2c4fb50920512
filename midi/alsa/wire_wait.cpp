// The exit's wait for the hardware wires the bridge wrote to: until each
// driver has taken the bridge's bytes, and its wire has had time for what
// the driver may hold, since some drivers discard it as the port closes.
#include <algorithm>

#include "midi/alsa/pacer.h"

namespace alsa {

namespace {

using namespace std::chrono_literals;

// A raw MIDI output that makes no progress for a second is no longer
// waited for, once its wire has had time to put out everything its driver
// took (some hold many kilobytes). The clock is the monotonic one, which
// stands still while the machine is suspended.
constexpr Clock::duration giveUpAfter = 1s;
// What a driver still holds is given twice the time MIDI's rate
// needs where the wire's pace was never seen (the driver took all it was
// given): a UART driver polled by a timer falls that far behind under load,
// and closing the port discards what it still holds. A pace seen is given a
// tenth more.
constexpr double unseenWireMargin = 2.0;
constexpr double seenWireMargin = 1.1;

}  // namespace

bool Pacer::wireDone(Clock::time_point& lookAgainAt) {
  bool done = true;
  const auto lookAt = [&](Clock::time_point at) {
    lookAgainAt = done ? at : std::min(lookAgainAt, at);
    done = false;
  };
  for (const Queue& queue : outputsWritten_) {
    QueueState& state = stateOf(queue);
    if (state.exit.done) continue;
    const Clock::time_point now = world_.now();
    // However the port behaves, the wait ends once the wire, at its slowest,
    // has had time for all the bridge wrote there that a driver can hold.
    if (state.exit.deadline == Clock::time_point{})
      state.exit.deadline = now + wireTime(static_cast<double>(std::min(state.written, driverHoldsAtMost)), slowestWireRate) + giveUpAfter;
    if (state.exit.idleBy != Clock::time_point{}) {
      // The driver held the bridge's bytes, and the wire's time for them
      // is running.
      if (now >= state.exit.idleBy) {
        state.exit.done = true;
        continue;
      }
      lookAt(state.exit.idleBy);
      continue;
    }
    const Room room = watchRaw(queue, state);
    if (room.free < 0 || room.taken < 0) {
      state.exit.done = true;
      continue;
    }
    // An empty buffer holds none of the bridge's bytes. The count by which
    // they are taken serves while other programs keep it from emptying,
    // but errs high after channel messages: the kernel writes fewer bytes
    // than the three counted for each (running status, shorter messages).
    // Where the bridge's last bytes went while the port could not be seen
    // (closed, its subscription undone), only the empty buffer tells.
    const bool ownTaken = room.free >= room.capacity || (state.ownTakenBy >= 0 && room.taken >= state.ownTakenBy);
    Clock::time_point next = now + rawPoll;
    if (ownTaken) {
      // The driver holds the bridge's bytes now, and what it took before
      // them goes out first.
      const Clock::time_point idle = state.wire.idleAt();
      const double margin = state.wire.paceSeen() || state.wire.fast() ? seenWireMargin : unseenWireMargin;
      Clock::time_point idleBy = idle <= now ? now : now + std::chrono::duration_cast<Clock::duration>((idle - now) * margin);
      // A driver that took more than it can hold, faster than MIDI's wire
      // carries, has a faster wire: what it can still hold goes out by then.
      if (const std::optional<Clock::time_point> sure = state.wire.surelyIdleAt()) idleBy = std::min(idleBy, *sure);
      if (idleBy <= now) {
        state.exit.done = true;
        continue;
      }
      state.exit.idleBy = idleBy;
      next = state.exit.idleBy;
    } else if (now >= state.exit.deadline ||
               (now - state.lastProgress >= giveUpAfter && now >= state.wire.idleAt() + giveUpAfter)) {
      state.exit.done = true;
      continue;
    }
    lookAt(next);
  }
  return done;
}

}  // namespace alsa
