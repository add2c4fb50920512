// The subscriptions of the bridge's output port to the destinations it sends
// to. A port of a kernel driver ignores events from senders that are not
// subscribed (a virtual raw MIDI port) or refuses them (a hardware port closes
// its device when its last subscriber leaves), and any program may undo a
// subscription: each one undone is made again before the bridge's next
// events to that port go out.
#pragma once

#include <alsa/asoundlib.h>

#include <cerrno>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "midi/alsa/connection.h"
#include "midi/service.h"

namespace alsa {

// The destinations subscribed to, as far as announcements tell.
class Subscriptions {
 public:
  explicit Subscriptions(const Connection& connection) : connection_(connection) {}

  // Subscribes to the destination unless it is already. 0 where a
  // subscription was made now, -EBUSY where one was in place (as far as the
  // bridge knows; the kernel says the same of a port another program holds
  // for itself), or the kernel's error.
  int subscribe(MIDIEndpointRef destination) {
    return last_ == destination ? -EBUSY : subscribeAnew(destination);
  }
  // An announcement of a subscription undone: ours to that port is no more.
  // A kernel port's is made again with the next event to it. A program's
  // port is left as another program left it: its events reach it without a
  // subscription, and each one made costs the program a cell of its pool
  // for the kernel's notice, which a patchbay undoing it again and again
  // would pile up.
  void noteUnsubscribed(const snd_seq_event_t& announcement);
  // The port, or every port of the client, is gone, or the subscription is
  // known to be undone.
  void forget(MIDIEndpointRef destination) {
    subscribed_.erase(destination);
    kept_.erase(destination);
    leftUndone_.erase(destination);
    last_.reset();
  }
  void forgetClient(int client);
  // The destinations subscribed to that are no longer the port subscribed
  // to: gone, or another program's or port's at that address now, as told
  // by their names and the program's process. For when announcements were
  // lost.
  std::vector<MIDIEndpointRef> departed() const;
  // The port (every port of the client where `port` is -1) changed its name
  // or its client did: what it is now is what it is.
  void refresh(int client, int port);
  // Whether the bridge knows itself subscribed to the destination, or left
  // it as another program left it.
  bool subscribed(MIDIEndpointRef destination) const {
    return last_ == destination || subscribed_.contains(destination);
  }
  // How many of the client's ports the bridge is subscribed to, whose
  // subscription's end at exit the kernel tells the client of.
  long portsOf(int client) const;
  // Announcements were lost: any subscription may have been undone.
  void forgetAll() {
    subscribed_.clear();
    kept_.clear();
    leftUndone_.clear();
    last_.reset();
  }

 private:
  int subscribeAnew(MIDIEndpointRef destination);

  // What a port was when the bridge subscribed to it.
  struct Identity {
    int pid;  // a program's process; -1 for a kernel client
    std::string clientName;
    std::string portName;
    // snd-virmidi's: it takes events from any sender while anyone at all is
    // subscribed to it, and drops them unseen while nobody is.
    bool virtualRaw = false;
    bool program = false;  // a user client's
    bool operator==(const Identity&) const = default;
  };
  std::optional<Identity> identityOf(MIDIEndpointRef destination) const;

  const Connection& connection_;
  std::unordered_map<MIDIEndpointRef, Identity> subscribed_;
  // Virtual raw ports the bridge's hidden port is subscribed to as well: a
  // patchbay that undoes the subscription of the output port, which it
  // sees, leaves that one, so nothing written before the bridge hears of it
  // and subscribes again is dropped.
  std::unordered_set<MIDIEndpointRef> kept_;
  // Programs' ports whose subscription another program undid.
  std::unordered_set<MIDIEndpointRef> leftUndone_;
  // The destination found subscribed last, asked about again for nearly
  // every event: a run of them mostly goes to one.
  std::optional<MIDIEndpointRef> last_;
};

}  // namespace alsa
