#include "midi/alsa/exit_wait.h"

#include <algorithm>

namespace alsa {

namespace {

using namespace std::chrono_literals;

// A raw MIDI output that makes no progress for a second is no longer
// waited for, once its wire has had time to put out everything its driver
// took (some hold many kilobytes). The clock is the monotonic one, which
// stands still while the machine is suspended.
constexpr Clock::duration giveUpAfter = 1s;
// A destination whose receiver has taken nothing for this long is given up on.
constexpr Clock::duration exitPatience = 30s;
// What a driver still holds is given twice the time MIDI's rate needs where
// the wire's pace was never seen (the driver took all it was given): a UART
// driver polled by a timer falls that far behind under load, and closing the
// port discards what it holds. A pace seen is given a tenth more.
constexpr double unseenWireMargin = 2.0;
constexpr double seenWireMargin = 1.1;

}  // namespace

Clock::time_point ExitWait::giveUpOnStalled(DestinationQueues& queues) {
  const Clock::time_point now = world_.now();
  Clock::time_point until = queues.earliestDue();
  const std::vector<MIDIEndpointRef> waiting = queues.waiting();
  for (const MIDIEndpointRef destination : waiting) {
    const Clock::time_point giveUpAt = queues.find(destination)->lastProgress + exitPatience;
    if (now >= giveUpAt)
      queues.dropIf([destination](MIDIEndpointRef held) { return held == destination; });
    else
      until = std::min(until, giveUpAt);
  }
  return until;
}

bool ExitWait::wireDone(Pacer& pacer, Clock::time_point& lookAgainAt) {
  bool done = true;
  const auto lookAt = [&](Clock::time_point at) {
    lookAgainAt = done ? at : std::min(lookAgainAt, at);
    done = false;
  };
  for (const Queue& queue : pacer.outputsWritten()) {
    Output& exit = outputs_[queue];
    if (exit.done) continue;
    const Clock::time_point now = world_.now();
    if (exit.idleBy == Clock::time_point{}) {
      const Pacer::OutputLook look = pacer.lookAtOutput(queue);
      const Room& room = look.room;
      const DriverState& driver = look.driver;
      if (room.free < 0 || room.taken < 0) {
        exit.done = true;
        continue;
      }
      // However the port behaves, the wait ends once the wire, at its slowest,
      // has had time for all the bridge wrote there that a driver can hold.
      if (exit.deadline == Clock::time_point{}) {
        const double held = static_cast<double>(std::min(driver.written, driverHoldsAtMost));
        exit.deadline = now + wireTime(held, slowestWireRate) + giveUpAfter;
      }
      // An empty buffer holds none of the bridge's bytes. The count by which
      // they are taken serves while other programs keep it from emptying,
      // but errs high after channel messages: the kernel writes fewer bytes
      // than the three counted for each (running status, shorter messages).
      // Where the bridge's last bytes went while the port could not be seen
      // (closed, its subscription undone), only the empty buffer tells.
      const bool ownTaken = room.free >= room.capacity || (driver.ownTakenBy >= 0 && room.taken >= driver.ownTakenBy);
      if (!ownTaken) {
        exit.done = now >= exit.deadline ||
                    (now - look.lastProgress >= giveUpAfter && now >= driver.wire.idleAt() + giveUpAfter);
        if (!exit.done) lookAt(now + rawPoll);
        continue;
      }
      // The driver holds the bridge's bytes now, and what it took before
      // them goes out first.
      const Clock::time_point idle = driver.wire.idleAt();
      const double margin = driver.wire.paceSeen() || driver.wire.fast() ? seenWireMargin : unseenWireMargin;
      exit.idleBy = idle <= now ? now : now + std::chrono::duration_cast<Clock::duration>((idle - now) * margin);
      // A driver that took more than it can hold, faster than MIDI's wire
      // carries, has a faster wire: what it can still hold goes out by then.
      if (const std::optional<Clock::time_point> sure = driver.wire.surelyIdleAt())
        exit.idleBy = std::min(exit.idleBy, *sure);
    }
    // The wire's time for the bridge's bytes, which the driver holds.
    exit.done = now >= exit.idleBy;
    if (!exit.done) lookAt(exit.idleBy);
  }
  return done;
}

}  // namespace alsa
