// The pipe through which the reader wakes the main loop: for setup changes to
// tell, or for something held that is due before the main loop's wait ends.
#pragma once

#include "midi/alsa/pacer.h"

namespace alsa {

class MainLoopWake {
 public:
  MainLoopWake() = default;
  ~MainLoopWake();
  MainLoopWake(const MainLoopWake&) = delete;
  MainLoopWake& operator=(const MainLoopWake&) = delete;

  // 0, or a negative error.
  int open();
  // What the main loop polls for.
  int fd() const { return pipe_[0]; }

  // The main loop waits until `at` (max: until something comes).
  void waitsUntil(Clock::time_point at) { wakesAt_ = at; }
  // Wakes the main loop where its wait ends after `at`.
  void wakeBy(Clock::time_point at);

  // A setup change for the main loop to tell.
  void changed();
  // The changes to tell since the last take, and the pipe emptied.
  int takeChanges();

 private:
  void ring();

  int pipe_[2] = {-1, -1};
  Clock::time_point wakesAt_ = Clock::time_point::max();
  int untold_ = 0;
};

}  // namespace alsa
