// What the System Announce port tells: clients and ports that come, go or
// change, for the notification handler, and subscriptions made or undone,
// which decide what to subscribe to again and where passed-on events land.
#include <cerrno>

#include "midi/alsa/sequencer.h"

namespace alsa {

// The bridge's own client is never a destination: its ports coming and going
// (the output port, made after the list) leave the list current. The client
// and port events, which carry an address, are numbered in a run.
bool Sequencer::aboutOwnClient(const snd_seq_event_t& announcement) const {
  return announcement.type >= SND_SEQ_EVENT_CLIENT_START && announcement.type <= SND_SEQ_EVENT_PORT_CHANGE &&
         announcement.data.addr.client == connection_.client;
}

// A subscription undone and not yet seen here costs at most a refusal, after
// which the bridge subscribes again and retries. Only the system client may
// announce: anyone could write to the listener directly.
void Sequencer::takeAnnouncements() {
  snd_seq_event_t* event;
  for (;;) {
    const int result = snd_seq_event_input(connection_.handle, &event);
    if (result == -ENOSPC) {
      // The kernel emptied our input queue: a departure or an unsubscription
      // may be among what was lost.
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
