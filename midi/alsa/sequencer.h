// The bridge's one connection to the ALSA sequencer and everything that hangs
// off it. One class owns the state; its parts live in files of their own:
// sequencer.cpp (the client, its ports and its lock), destinations.cpp (the
// destination list and names), subscriptions.cpp, output.cpp (events held
// for each destination, let go by the pacer, written out, and refusals) and
// announcements.cpp (with the main loop). What is held for whom lives in
// Outboxes (outbox.h) and when each may go in the Pacer: both decide without
// writing to the kernel, which is done here alone.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "midi/alsa/address.h"
#include "midi/alsa/event_writer.h"
#include "midi/alsa/outbox.h"
#include "midi/alsa/pacer.h"
#include "midi/service.h"

namespace alsa {

// A destination as last listed, with the names told on the way, so that a
// scan asks for no name again.
struct Destination {
  MIDIEndpointRef endpoint;
  std::string portName;
  std::string clientName;
};

// alsa-lib does not promise that one handle may be used from two threads at
// once, so every public operation holds `lock_` while it uses the handle. The
// reader and the main loop both move what is held: the reader as it sends,
// the main loop when a destination's time to be looked at again comes while
// the reader waits for input. The reader lets go of the lock only where it
// waits: while what is held is over its bound, and at exit.
class Sequencer final : PacerWorld, EventSink {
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
  int client() const { return ownClient_; }

  // Lists the destinations again if an announcement says clients or ports
  // changed, and returns how many there are: the ports other software may
  // write and subscribe to, outside the system client and our own, in order
  // of client and port. The list stays as it is until the next count.
  std::size_t countDestinations();
  // The destination at that place in the list; 0 past its end.
  MIDIEndpointRef destinationAt(std::size_t index);
  // Names as listed, or else asked of the sequencer; empty when the port or
  // client is gone.
  std::string portName(MIDIEndpointRef endpoint);
  std::string clientName(MIDIEndpointRef endpoint);

  // Turns a whole message, or a piece the sender's framer passed through,
  // into an event for the destination. It goes into alsa-lib's output
  // buffer at once where its receiver has room for it and the destination
  // holds nothing, else it is held for the destination. What the buffer
  // holds reaches the sequencer in flushSends or when it fills. Returns once
  // what is held for all destinations is within its bound.
  enum class Piece { message, passThrough };
  void queuePaced(int sourcePort, MIDIEndpointRef destination, std::span<const std::uint8_t> piece, Piece kind);
  // Writes out the buffer, and whatever held now has room.
  void flushSends();
  // At exit: waits while any destination still holds events, giving up on
  // one whose receiver has taken nothing for exitPatience; then the wait for
  // hardware wires.
  void finish();

  // Bytes held for all destinations, and the bound past which the reader
  // waits for them to drain (16 MiB; tests shorten it).
  std::size_t heldBytes();
  void setHeldBound(std::size_t bytes) { heldBound_ = bytes; }
  void setExitPatience(Clock::duration patience) { exitPatience_ = patience; }
  // When the main loop must next look at what is held; max when nothing is.
  Clock::time_point nextLook();

  // Waits for announcements for the rest of the process and hands each
  // change to the handler.
  [[noreturn]] void deliverAnnouncements(midi::NotificationHandler handler);
  // One turn of that loop without its wait: takes what has come, moves what
  // is held and now has room, and tells the handler, without the lock,
  // since the handler takes the resolver's. `announced` says whether the
  // announcement port may have something.
  void deliverWaitingAnnouncements(midi::NotificationHandler handler, bool announced = true);

 private:
  // PacerWorld
  Clock::time_point now() override { return time_.now(); }
  Room roomIn(const Queue& queue) override;
  std::vector<Queue> queuesBehind(int client, int port) override;
  // EventSink: an event from the writer, for its destination.
  void write(snd_seq_event_t& event) override;

  // destinations.cpp
  void list();
  const Destination* listed(MIDIEndpointRef endpoint) const;
  // subscriptions.cpp
  // 0 where a subscription was made now, -EBUSY where one was in place (as
  // far as the bridge knows; the kernel says the same of a port another
  // program holds for itself), or the kernel's error.
  int subscribe(MIDIEndpointRef destination);
  void resubscribeBuffered();
  void noteUnsubscribed(const snd_seq_event_t& announcement);
  // output.cpp
  enum class Step { whole, piece, wait, writeFirst };
  // `wake` is set where what went was only a byte to wake a driver.
  Step letGoStep(MIDIEndpointRef destination, snd_seq_event_t& event, Clock::time_point& lookAt, bool& wake);
  // Writes the output buffer to the kernel; a refused event and those
  // behind it go back to their destinations' outboxes.
  void writeOut();
  void handleRefused(snd_seq_event_t& event, int result);
  // Lets go what is held and has room now, then writes out.
  void moveHeld();
  void dropGone();
  void wakeMainLoopBy(Clock::time_point at);
  void waitUnlocked(std::unique_lock<std::mutex>& held, Clock::time_point until);
  bool passesEventsOn(MIDIEndpointRef destination);
  void collectQueues(int client, int port, bool forwarded, std::vector<Queue>& queues);
  // announcements.cpp
  void takeAnnouncements();
  bool aboutOwnClient(const snd_seq_event_t& announcement) const;

  Timekeeper& time_;
  std::mutex lock_;
  snd_seq_t* handle_ = nullptr;
  int fd_ = -1;
  int ownClient_ = -1;
  int sourcePort_ = -1;
  snd_midi_event_t* encoder_ = nullptr;

  std::vector<Destination> destinations_;
  std::unordered_map<MIDIEndpointRef, std::size_t> destinationIndex_;
  bool listCurrent_ = false;

  // Destinations our output port is subscribed to, as far as announcements
  // tell: a port of a kernel driver ignores or refuses events from senders
  // that are not.
  std::unordered_set<MIDIEndpointRef> subscribed_;
  // Destinations of events in alsa-lib's output buffer: a few, kept in a
  // vector whose room stays from one write to the next.
  std::vector<MIDIEndpointRef> buffered_;
  // The destinations moveHeld goes through, copied as it begins: letting go
  // empties outboxes, and a refusal fills others.
  std::vector<MIDIEndpointRef> moving_;
  // Destinations whose event was refused for want of a subscription and is
  // to be tried once more.
  std::unordered_set<MIDIEndpointRef> retried_;

  Outboxes outboxes_;
  std::size_t heldBound_ = 16 << 20;
  Clock::duration exitPatience_ = std::chrono::seconds(30);
  // When the main loop's wait ends, so the reader knows when to wake it
  // sooner for what it has come to hold.
  Clock::time_point mainLoopWakesAt_ = Clock::time_point::max();

  // Setup changes taken in by the reader, for the main loop to tell, and
  // the pipe that wakes it for them.
  int untoldChanges_ = 0;
  int wake_[2] = {-1, -1};

  Pacer pacer_{*this};
};

// The one sequencer, made on first use and never destroyed: the process exits
// from the reader while the main loop may still be using it. The product's
// lives by the steady clock (system.cpp); tests put a model's in its place.
Sequencer& sequencer();

}  // namespace alsa
