// The subscriptions of the bridge's output port to the destinations it sends
// to. A port of a kernel driver ignores events from senders that are not
// subscribed (a virtual raw MIDI port) or refuses them (a hardware port closes
// its device when its last subscriber leaves), and any program may undo a
// subscription: each one undone is made again before the bridge's next
// events to that port go out.
#include <cerrno>

#include "midi/alsa/sequencer.h"

namespace alsa {

int Sequencer::subscribe(MIDIEndpointRef destination) {
  if (subscribed_.contains(destination)) return -EBUSY;
  const int err = snd_seq_connect_to(handle_, sourcePort_, clientOf(destination), portOf(destination));
  if (err == 0 || err == -EBUSY) subscribed_.insert(destination);
  return err;
}

// Events already in the output buffer go out after this: each destination
// among them whose subscription was undone since they were queued is
// subscribed to again first.
void Sequencer::resubscribeBuffered() {
  for (const MIDIEndpointRef destination : buffered_) subscribe(destination);
}

void Sequencer::noteUnsubscribed(const snd_seq_event_t& announcement) {
  const snd_seq_connect_t& connection = announcement.data.connect;
  if (connection.sender.client != ownClient_ || connection.sender.port != sourcePort_) return;
  subscribed_.erase(endpointOf(connection.dest.client, connection.dest.port));
}

}  // namespace alsa
