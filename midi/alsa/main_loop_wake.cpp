/*
 * Holds a non-blocking pipe, a count of untold changes and the time the main loop's wait ends; a
 * byte in the pipe cuts that wait short.
 */
#include "midi/alsa/main_loop_wake.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace alsa {

MainLoopWake::~MainLoopWake() {
  for (const int fd : pipe_)
    if (fd >= 0) ::close(fd);
}

int MainLoopWake::open() { return ::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) < 0 ? -errno : 0; }

void MainLoopWake::wakeBy(Clock::time_point at) {
  if (at >= wakesAt_) return;
  // Recording the earlier time keeps later calls that are due no sooner from ringing again.
  wakesAt_ = at;
  ring();
}

void MainLoopWake::changed() {
  ++untold_;
  ring();
}

int MainLoopWake::takeChanges() {
  char drained[64];
  while (pipe_[0] >= 0 && ::read(pipe_[0], drained, sizeof drained) > 0) {
  }
  const int changes = untold_;
  untold_ = 0;
  return changes;
}

// A full pipe already wakes the main loop.
void MainLoopWake::ring() {
  if (pipe_[1] < 0) return;
  const char byte = 0;
  [[maybe_unused]] const ssize_t written = ::write(pipe_[1], &byte, 1);
}

}  // namespace alsa
