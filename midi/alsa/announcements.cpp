// What the System Announce port tells: clients and ports that come, go or
// change, which the main loop hands to the notification handler, and
// subscriptions made or undone by anyone, which decide what the bridge must
// subscribe to again and what lies behind a port that passes events on.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "midi/alsa/sequencer.h"

namespace alsa {

// The bridge's own client is never a destination, so its ports coming and
// going change nothing a scan sees: the output port, made after the list,
// leaves it current.
bool Sequencer::aboutOwnClient(const snd_seq_event_t& announcement) const {
  switch (announcement.type) {
    case SND_SEQ_EVENT_CLIENT_START:
    case SND_SEQ_EVENT_CLIENT_EXIT:
    case SND_SEQ_EVENT_CLIENT_CHANGE:
    case SND_SEQ_EVENT_PORT_START:
    case SND_SEQ_EVENT_PORT_EXIT:
    case SND_SEQ_EVENT_PORT_CHANGE:
      return announcement.data.addr.client == ownClient_;
    default:
      return false;
  }
}

// Takes in every announcement waiting: the main loop, when its poll saw them
// come, and a scan of the destinations. A subscription undone and not yet
// seen here costs at most a refusal, after which the bridge subscribes again
// and tries the event once more. Only the system client may announce: anyone
// could write to the listener directly.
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
      dropGone();
      ++untoldChanges_;
      continue;
    }
    if (result < 0) break;
    if (event->source.client != SND_SEQ_CLIENT_SYSTEM || event->source.port != SND_SEQ_PORT_SYSTEM_ANNOUNCE)
      continue;
    if (aboutOwnClient(*event)) continue;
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
      // What is held for a destination that went is dropped with it.
      case SND_SEQ_EVENT_PORT_EXIT: {
        const MIDIEndpointRef gone = endpointOf(event->data.addr.client, event->data.addr.port);
        subscribed_.erase(gone);
        outboxes_.drop(gone);
        changed();
        break;
      }
      case SND_SEQ_EVENT_CLIENT_EXIT: {
        const auto ofClient = [&](MIDIEndpointRef e) { return clientOf(e) == event->data.addr.client; };
        std::erase_if(subscribed_, ofClient);
        const std::vector<MIDIEndpointRef> holding = outboxes_.holding();
        for (const MIDIEndpointRef destination : holding)
          if (ofClient(destination)) outboxes_.drop(destination);
        changed();
        break;
      }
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

// Announcements were lost: whatever is held for a port that is no longer
// there is dropped.
void Sequencer::dropGone() {
  snd_seq_port_info_t* port;
  snd_seq_port_info_alloca(&port);
  const std::vector<MIDIEndpointRef> holding = outboxes_.holding();
  for (const MIDIEndpointRef destination : holding)
    if (snd_seq_get_any_port_info(handle_, clientOf(destination), portOf(destination), port) < 0)
      outboxes_.drop(destination);
}

void Sequencer::deliverWaitingAnnouncements(midi::NotificationHandler handler, bool announced) {
  int changes;
  {
    std::lock_guard held(lock_);
    if (announced) takeAnnouncements();
    char drained[64];
    while (wake_[0] >= 0 && ::read(wake_[0], drained, sizeof drained) > 0) {
    }
    moveHeld();
    changes = untoldChanges_;
    untoldChanges_ = 0;
  }
  for (; changes > 0; --changes) handler(midi::Notification{midi::setupChanged, sizeof(midi::Notification)});
}

void Sequencer::deliverAnnouncements(midi::NotificationHandler handler) {
  std::vector<pollfd> fds;
  std::size_t sequencerFds;
  {
    std::lock_guard held(lock_);
    fds.resize(snd_seq_poll_descriptors_count(handle_, POLLIN));
    snd_seq_poll_descriptors(handle_, fds.data(), fds.size(), POLLIN);
    sequencerFds = fds.size();
    fds.push_back({wake_[0], POLLIN, 0});
  }
  for (;;) {
    timespec timeout{};
    timespec* wait = nullptr;
    {
      std::lock_guard held(lock_);
      const Clock::time_point at = outboxes_.earliestLook();
      mainLoopWakesAt_ = at;
      if (at != Clock::time_point::max()) {
        const auto left = std::max(at - time_.now(), Clock::duration::zero());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        timeout = {static_cast<time_t>(seconds.count()),
                   static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
        wait = &timeout;
      }
    }
    ::ppoll(fds.data(), fds.size(), wait, nullptr);
    bool announced = false;
    for (std::size_t i = 0; i < sequencerFds; ++i) announced = announced || (fds[i].revents & POLLIN) != 0;
    deliverWaitingAnnouncements(handler, announced);
  }
}

}  // namespace alsa
