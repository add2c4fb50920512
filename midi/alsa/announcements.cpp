// What the System Announce port tells: clients and ports that come, go or
// change, which the main loop hands to the notification handler, and
// subscriptions made or undone by anyone, which decide what the bridge must
// subscribe to again and what lies behind a port that passes events on.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "midi/alsa/sequencer.h"

namespace alsa {

// Takes in every announcement waiting; the reader does so too before it
// writes events out, so that a subscription undone is seen before they reach
// the kernel. Only
// the system client may announce: anyone could write to the listener
// directly.
void Sequencer::takeAnnouncements() {
  const int untoldBefore = untoldChanges_;
  snd_seq_event_t* event;
  for (;;) {
    const int result = snd_seq_event_input(handle_, &event);
    if (result == -ENOSPC) {
      // The kernel emptied our input queue: announcements were lost, and
      // with them perhaps a departure or an unsubscription.
      subscribed_.clear();
      listCurrent_ = false;
      pacer_.forgetRoutes();
      ++untoldChanges_;
      continue;
    }
    if (result < 0) break;
    if (event->source.client != SND_SEQ_CLIENT_SYSTEM || event->source.port != SND_SEQ_PORT_SYSTEM_ANNOUNCE)
      continue;
    pacer_.forgetRoutes();
    const auto changed = [this] {
      listCurrent_ = false;
      ++untoldChanges_;
    };
    switch (event->type) {
      case SND_SEQ_EVENT_PORT_SUBSCRIBED:
        break;
      case SND_SEQ_EVENT_PORT_UNSUBSCRIBED:
        noteUnsubscribed(*event);
        break;
      // A subscription ends with the port it reaches, and a later port may
      // take the same address.
      case SND_SEQ_EVENT_PORT_EXIT:
        subscribed_.erase(endpointOf(event->data.addr.client, event->data.addr.port));
        changed();
        break;
      case SND_SEQ_EVENT_CLIENT_EXIT:
        std::erase_if(subscribed_, [&](MIDIEndpointRef e) { return clientOf(e) == event->data.addr.client; });
        changed();
        break;
      default:
        changed();
    }
  }
  // Taken in by the reader: the main loop must wake to tell them.
  if (untoldChanges_ > untoldBefore && wake_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
  }
}

void Sequencer::deliverWaitingAnnouncements(midi::NotificationHandler handler) {
  int changes;
  {
    std::lock_guard held(lock_);
    takeAnnouncements();
    char drained[64];
    while (wake_[0] >= 0 && ::read(wake_[0], drained, sizeof drained) > 0) {
    }
    changes = untoldChanges_;
    untoldChanges_ = 0;
  }
  for (; changes > 0; --changes) handler(midi::Notification{midi::setupChanged, sizeof(midi::Notification)});
}

void Sequencer::deliverAnnouncements(midi::NotificationHandler handler) {
  std::vector<pollfd> fds;
  {
    std::lock_guard held(lock_);
    fds.resize(snd_seq_poll_descriptors_count(handle_, POLLIN));
    snd_seq_poll_descriptors(handle_, fds.data(), fds.size(), POLLIN);
    fds.push_back({wake_[0], POLLIN, 0});
  }
  for (;;) {
    ::poll(fds.data(), fds.size(), -1);
    deliverWaitingAnnouncements(handler);
  }
}

}  // namespace alsa
