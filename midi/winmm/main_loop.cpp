// The WinMM service's main loop: setup changes and handles to close.
#include "midi/winmm/main_loop.h"

#include <condition_variable>
#include <mutex>

#include "midi/winmm/watch.h"

namespace {

// How often the main loop tries to close a handle left to its driver.
constexpr winmm::Clock::duration retiredLook = std::chrono::seconds(1);

midi::NotificationHandler handler = nullptr;

// Never destroyed: the reader may exit while the main loop uses them.
std::mutex& loopLock = *new std::mutex;
std::condition_variable& loopWake = *new std::condition_variable;
bool wakePosted = false;

}  // namespace

namespace winmm {

Outputs& serviceOutputs() {
  // A handle left to its driver is for the main loop to close.
  static Outputs& outputs = [] () -> Outputs& {
    auto* made = new Outputs;
    made->setOnRetired(wakeMainLoop);
    return *made;
  }();
  return outputs;
}

void wakeMainLoop() {
  {
    std::lock_guard guard(loopLock);
    wakePosted = true;
  }
  loopWake.notify_one();
}

void setChangeHandler(midi::NotificationHandler notificationHandler) { handler = notificationHandler; }

Clock::time_point turnMainLoop(Outputs& outputs, Clock::time_point now) {
  {
    std::lock_guard guard(loopLock);
    wakePosted = false;
  }
  if (devicesChanged(now)) {
    // A device stays open while it is there, so that a synthesizer keeps
    // what it was told; one that left, or whose number is another's now,
    // is opened afresh by its next message.
    outputs.closeDeparted();
    handler(midi::Notification{midi::setupChanged, sizeof(midi::Notification)});
  }
  const Clock::time_point next = nextLook();
  return outputs.closeReturned() ? std::min(next, now + retiredLook) : next;
}

}  // namespace winmm

namespace midi {

void runMainLoop() {
  for (;;) {
    const winmm::Clock::time_point now = winmm::Clock::now();
    // Far-off deadlines are cut short: waiting on one overflows some clocks.
    const winmm::Clock::time_point next =
        std::min(winmm::turnMainLoop(winmm::serviceOutputs(), now), now + std::chrono::hours(1));
    std::unique_lock guard(loopLock);
    loopWake.wait_until(guard, next, [] { return wakePosted; });
  }
}

}  // namespace midi
