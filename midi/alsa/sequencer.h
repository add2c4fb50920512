// The bridge's one connection to the ALSA sequencer. Each part owns its
// state: the destination list, the subscriptions, what is held and goes out
// (the dispatcher), the main loop's wake-up. The Sequencer holds the handle
// and the lock, and carries what announcements tell to each part.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "midi/alsa/address.h"
#include "midi/alsa/connection.h"
#include "midi/alsa/departures.h"
#include "midi/alsa/destinations.h"
#include "midi/alsa/main_loop_wake.h"
#include "midi/alsa/dispatcher.h"
#include "midi/alsa/pacer.h"
#include "midi/alsa/subscriptions.h"
#include "midi/service.h"

namespace alsa {

// alsa-lib does not promise that one handle may be used from two threads at
// once, so every public operation holds `lock_` while it uses the handle. The
// reader and the main loop both send what is held: the reader as it sends,
// the main loop when a destination is due while the reader waits for input.
// The reader gives up the lock only where it waits: while what is held is
// over its bound, and at exit.
class Sequencer final {
 public:
  explicit Sequencer(Timekeeper& time) : time_(time) {}
  // The product's is never destroyed; a test's is, with its model.
  ~Sequencer();
  Sequencer(const Sequencer&) = delete;
  Sequencer& operator=(const Sequencer&) = delete;

  // Opens the sequencer as a client of that name, listening to the System
  // Announce port, and lists the destinations. 0, or a negative error.
  int open(const char* name);
  // The port the bridge sends from; its number, or a negative error.
  int createOutputPort(const char* name);
  int client() const { return connection_.client; }

  // Lists the destinations again if an announcement says clients or ports
  // changed, and returns how many there are (see DestinationList).
  std::size_t countDestinations();
  MIDIEndpointRef destinationAt(std::size_t index);
  // The port's name (displayName) or its client's; empty once it has gone.
  std::string name(MIDIEndpointRef endpoint, midi::Property property);

  // Sends a whole message, or a piece the sender's framer passed through, as
  // Dispatcher::queue does, unless the port the destination was resolved to
  // has gone. Returns once what is held for all destinations is within its
  // bound.
  using Piece = Dispatcher::Kind;
  // The bridge has one output port, which every event goes from.
  void queuePaced(MIDIEndpointRef destination, std::span<const std::uint8_t> piece, Piece kind);
  // Writes out the buffer, and whatever held now has room.
  void flushSends();
  // At exit: waits for what is held, then for the hardware wires.
  void finish();

  // Bytes held, and the bound past which the reader waits (16 MiB).
  std::size_t heldBytes();
  void setHeldBound(std::size_t bytes);

  // Waits for announcements for the rest of the process and hands each
  // change to the handler.
  [[noreturn]] void deliverAnnouncements(midi::NotificationHandler handler);
  // One turn of that loop without its wait: takes what has come, sends what
  // is due, and tells the handler, without the lock, since the handler takes
  // the resolver's. Returns when the next turn is due (max: never); the
  // reader rings the wake pipe for anything due sooner.
  Clock::time_point deliverWaitingAnnouncements(midi::NotificationHandler handler, bool announced = true);

 private:
  // Sends what waits and is due, then writes.
  void sendDue();
  // Announcements are taken in first: nothing written may reach a program
  // that took the address of one that left meanwhile.
  void write();

  // announcements.cpp
  void takeAnnouncements();
  // What was meant for a port that went reaches no other at its address.
  void departed(MIDIEndpointRef address);
  bool aboutOwnClient(const snd_seq_event_t& announcement) const;
  // The reader waits without the handle, so the main loop can use it.
  void waitUnlocked(std::unique_lock<std::mutex>& held, Clock::time_point until);

  Timekeeper& time_;
  std::mutex lock_;
  Connection connection_;
  Departures departures_;
  DestinationList destinations_{connection_, departures_};
  Subscriptions subscriptions_{connection_};
  MainLoopWake wake_;
  Dispatcher dispatcher_{connection_, time_, subscriptions_, wake_};
};

// The one sequencer, made on first use and never destroyed: the process exits
// from the reader while the main loop may still be using it. The product's
// lives by the steady clock (system.cpp); tests put a model's in its place.
Sequencer& sequencer();

}  // namespace alsa
