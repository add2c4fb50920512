// What the System Announce port tells: clients and ports that come, go or
// change, which the main loop hands to the notification handler, and
// subscriptions made or undone by anyone, which decide what the bridge must
// subscribe to again and what lies behind a port that passes events on.
#include <cerrno>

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
      return announcement.data.addr.client == connection_.client;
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
  snd_seq_event_t* event;
  for (;;) {
    const int result = snd_seq_event_input(connection_.handle, &event);
    if (result == -ENOSPC) {
      // The kernel emptied our input queue: announcements were lost, and
      // with them perhaps a departure or an unsubscription. A destination
      // another program took the address of is told by its names and its
      // process.
      for (const MIDIEndpointRef address : subscriptions_.departed()) departed(address);
      subscriptions_.forgetAll();
      destinations_.markStale();
      dispatcher_.forgetRoutes();
      dispatcher_.dropGone();
      wake_.changed();
      continue;
    }
    if (result < 0) break;
    if (event->source.client != SND_SEQ_CLIENT_SYSTEM || event->source.port != SND_SEQ_PORT_SYSTEM_ANNOUNCE)
      continue;
    if (aboutOwnClient(*event)) continue;
    dispatcher_.forgetRoutes();
    const auto changed = [this] {
      destinations_.markStale();
      wake_.changed();
    };
    switch (event->type) {
      case SND_SEQ_EVENT_PORT_SUBSCRIBED:
        break;
      case SND_SEQ_EVENT_PORT_UNSUBSCRIBED:
        subscriptions_.noteUnsubscribed(*event);
        break;
      // A subscription ends with the port it reaches, and a later port may
      // take the same address.
      // What is held for a destination that went is dropped with it.
      case SND_SEQ_EVENT_PORT_EXIT:
        departed(endpointOf(event->data.addr.client, event->data.addr.port));
        changed();
        break;
      case SND_SEQ_EVENT_CLIENT_EXIT:
        departures_.clientGone(event->data.addr.client);
        subscriptions_.forgetClient(event->data.addr.client);
        dispatcher_.dropClient(event->data.addr.client);
        changed();
        break;
      // A rename is no departure: what a port subscribed to is now called is
      // what a later look for departures compares with.
      case SND_SEQ_EVENT_CLIENT_CHANGE:
      case SND_SEQ_EVENT_PORT_CHANGE:
        subscriptions_.refresh(event->data.addr.client, event->type == SND_SEQ_EVENT_PORT_CHANGE ? event->data.addr.port : -1);
        changed();
        break;
      default:
        changed();
    }
  }
}

void Sequencer::departed(MIDIEndpointRef address) {
  departures_.portGone(address);
  subscriptions_.forget(address);
  dispatcher_.drop(address);
}

}  // namespace alsa
