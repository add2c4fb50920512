// The bridge's output port's subscriptions to its destinations, as far as announcements
// tell. A kernel driver's port ignores senders not subscribed (a virtual raw MIDI port)
// or refuses them (a hardware port closes its device when its last subscriber leaves);
// any program may undo one, and it is made again before the next events there go out.
#pragma once

#include <alsa/asoundlib.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "midi/alsa/connection.h"
#include "midi/service.h"

namespace alsa {

class Subscriptions {
 public:
  explicit Subscriptions(const Connection& connection) : connection_(connection) {}

  // Subscribes to the destination unless it is already: 0 where a
  // subscription was made now, -EBUSY where one was in place (as far as the
  // bridge knows, or held by another program for itself), or the kernel's error.
  int subscribe(MIDIEndpointRef destination);
  // A subscription of ours undone. A program's port is left so: its events reach
  // it without one, and each one made costs the program a pool cell for the
  // kernel's notice, which a patchbay undoing it again and again would pile up.
  void noteUnsubscribed(const snd_seq_event_t& announcement);
  // The port is gone, or the subscription is known to be undone.
  void forget(MIDIEndpointRef destination) {
    subscribed_.erase(destination);
    kept_.erase(destination);
    leftUndone_.erase(destination);
    last_.reset();
  }
  void forgetClient(int client);
  // For when announcements were lost: the destinations subscribed to whose
  // address now holds no port, or another one, as their names and process tell.
  std::vector<MIDIEndpointRef> departed() const;
  // The port (every port of the client where `port` is -1) was renamed, which
  // is no departure: departed() compares with the new names.
  void refresh(int client, int port);
  // Whether the bridge knows itself subscribed, or left the port as another program left it.
  bool subscribed(MIDIEndpointRef destination) const {
    return last_ == destination || subscribed_.contains(destination);
  }
  // How many of the client's ports the bridge is subscribed to: the kernel
  // tells the client of each subscription's end at exit.
  long portsOf(int client) const;
  // Announcements were lost: any subscription may have been undone.
  void forgetAll() {
    subscribed_.clear();
    kept_.clear();
    leftUndone_.clear();
    last_.reset();
  }

 private:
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
  // Virtual raw ports the hidden port is subscribed to as well: a patchbay
  // that undoes the output port's subscription leaves that one, so nothing
  // written before the bridge subscribes again is dropped.
  std::unordered_set<MIDIEndpointRef> kept_;
  // Programs' ports whose subscription another program undid.
  std::unordered_set<MIDIEndpointRef> leftUndone_;
  // The destination found subscribed last, asked about again for nearly
  // every event: a run of them mostly goes to one.
  std::optional<MIDIEndpointRef> last_;
};

}  // namespace alsa
