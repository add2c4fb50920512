// The main loop: it waits for announcements and for the time a held
// destination is due, then takes what came, sends what now has room, and
// tells the notification handler of setup changes.
#include <poll.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "midi/alsa/sequencer.h"

namespace alsa {

Clock::time_point Sequencer::deliverWaitingAnnouncements(midi::NotificationHandler handler, bool announced) {
  int changes;
  Clock::time_point next;
  {
    std::lock_guard held(lock_);
    if (announced) takeAnnouncements();
    sendDue();
    changes = wake_.takeChanges();
    // Under the same lock as the turn: from here on the reader rings for
    // whatever it comes to hold that is due sooner.
    next = dispatcher_.nextDue();
    wake_.waitsUntil(next);
  }
  for (; changes > 0; --changes) handler(midi::Notification{midi::setupChanged, sizeof(midi::Notification)});
  return next;
}

void Sequencer::deliverAnnouncements(midi::NotificationHandler handler) {
  std::vector<pollfd> fds;
  std::size_t sequencerFds;
  {
    std::lock_guard held(lock_);
    fds.resize(snd_seq_poll_descriptors_count(connection_.handle, POLLIN));
    snd_seq_poll_descriptors(connection_.handle, fds.data(), fds.size(), POLLIN);
    sequencerFds = fds.size();
    fds.push_back({wake_.fd(), POLLIN, 0});
  }
  // The wake starts out waiting for nothing: the reader rings for anything
  // it holds before the first turn.
  Clock::time_point next = Clock::time_point::max();
  for (;;) {
    timespec timeout{};
    timespec* wait = nullptr;
    if (next != Clock::time_point::max()) {
      const auto left = std::max(next - time_.now(), Clock::duration::zero());
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      timeout = {static_cast<time_t>(seconds.count()),
                 static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
      wait = &timeout;
    }
    ::ppoll(fds.data(), fds.size(), wait, nullptr);
    bool announced = false;
    for (std::size_t i = 0; i < sequencerFds; ++i) announced = announced || (fds[i].revents & POLLIN) != 0;
    next = deliverWaitingAnnouncements(handler, announced);
  }
}

}  // namespace alsa
