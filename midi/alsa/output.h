// Events on their way out: each message turned into an event, let go into
// alsa-lib's output buffer as far as its receiver has room, held for its
// destination where not, written out together, and what becomes of one the
// sequencer refuses. What is held for whom (Outboxes) and when each may go
// (the Pacer, which sees the kernel through a KernelView) are decided apart
// from writing to the kernel, which is done here alone.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <functional>
#include <span>
#include <unordered_set>
#include <vector>

#include "midi/alsa/address.h"
#include "midi/alsa/connection.h"
#include "midi/alsa/event_writer.h"
#include "midi/alsa/kernel_view.h"
#include "midi/alsa/main_loop_wake.h"
#include "midi/alsa/outbox.h"
#include "midi/alsa/pacer.h"
#include "midi/alsa/subscriptions.h"

namespace alsa {

class Output final {
 public:
  Output(const Connection& connection, Timekeeper& time, Subscriptions& subscriptions, MainLoopWake& wake)
      : connection_(connection), time_(time), subscriptions_(subscriptions), wake_(wake),
        view_(connection, time, subscriptions) {}
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Makes the encoder. 0, or a negative error.
  int open();
  // Turns a whole message, or a piece the sender's framer passed through,
  // into an event for the destination. It goes into alsa-lib's output
  // buffer at once where its receiver has room for it and the destination
  // holds nothing, else it is held for the destination. What the buffer
  // holds reaches the sequencer in writeOut or when it fills.
  enum class Piece { message, passThrough };
  void queue(MIDIEndpointRef destination, std::span<const std::uint8_t> piece, Piece kind);
  // Lets go what is held and whose time to be looked at has come, then
  // writes out the buffer.
  void moveHeld();
  // Writes the output buffer to the kernel; a refused event and those
  // behind it go back to their destinations' outboxes.
  void writeOut();

  // What is held: over the bound past which the reader takes no more input
  // (16 MiB; tests shorten it), and when it is next to be looked at (max when
  // nothing is).
  bool overBound() const { return outboxes_.heldBytes() > heldBound_; }
  std::size_t heldBytes() const { return outboxes_.heldBytes(); }
  Clock::time_point nextLook() const { return outboxes_.earliestLook(); }
  bool holdsAny() const { return !outboxes_.holding().empty(); }
  void setHeldBound(std::size_t bytes) { heldBound_ = bytes; }

  // At exit: every destination is to be looked at now.
  void lookAtAll();
  // At exit: gives up on each destination whose receiver has taken nothing
  // for the exit's patience, and says when next to look.
  Clock::time_point giveUpOnStalled();
  // Whether every hardware wire the bridge wrote to has carried its bytes;
  // where not, when to ask again.
  bool wireDone(Clock::time_point& lookAgainAt) { return pacer_.wireDone(lookAgainAt); }

  // Clients, ports or subscriptions changed: what lies behind a destination
  // is looked up again.
  void forgetRoutes() {
    pacer_.forgetRoutes();
    passingDestination_ = 0;
  }
  // What is held for a destination, or a client's, that went is dropped with
  // it; and, where announcements were lost, for any port no longer there.
  void drop(MIDIEndpointRef destination) {
    outboxes_.drop(destination);
    dropBuffered(clientOf(destination), portOf(destination));
    droppedPorts_.push_back(destination);
  }
  void dropClient(int client);
  void dropGone();

  // Called before each write to the kernel, under the same lock: the
  // sequencer takes in announcements there, so that nothing written goes
  // to a program that took the address of one that left meanwhile. What it
  // drops may be the destination of the event in hand, which then goes
  // nowhere either.
  void setBeforeWrite(std::function<void()> beforeWrite) { beforeWrite_ = std::move(beforeWrite); }

 private:
  // An event goes at once, or is held behind what its destination holds.
  void write(snd_seq_event_t& event);
  enum class Step { whole, piece, wait, writeFirst };
  // `wake` is set where what went was only a byte to wake a driver.
  Step letGoStep(MIDIEndpointRef destination, snd_seq_event_t& event, Clock::time_point& lookAt, bool& wake);
  // Subscribes to the destination where the bridge is not yet; false where
  // the destination turned out to have gone.
  bool subscribe(MIDIEndpointRef destination);
  void subscribeNow(MIDIEndpointRef destination);
  // Whether the destination, or its client, was dropped since the piece in
  // hand was queued, or since the held ones began to move.
  bool dropped(MIDIEndpointRef destination) const;
  // Takes out of alsa-lib's output buffer the events to the port (to every
  // port of the client where `port` is -1) that wait there to be written:
  // another program may take its address before they are.
  void dropBuffered(int client, int port);
  bool passesOn(MIDIEndpointRef destination);
  void handleRefused(snd_seq_event_t& event, int result);
  void resubscribeBuffered();

  const Connection& connection_;
  Timekeeper& time_;
  Subscriptions& subscriptions_;
  MainLoopWake& wake_;
  KernelView view_;
  Pacer pacer_{view_};
  Outboxes outboxes_;
  snd_midi_event_t* encoder_ = nullptr;
  // alsa-lib's output buffer, which the bridge never resizes.
  std::size_t bufferSize_ = 0;

  // Destinations of events in alsa-lib's output buffer: a few, kept in a
  // vector whose room stays from one write to the next.
  std::vector<MIDIEndpointRef> buffered_;
  // The destinations moveHeld goes through, copied as it begins: letting go
  // empties outboxes, and a refusal fills others.
  std::vector<MIDIEndpointRef> moving_;
  // Whether the destination last asked about passes events on to several
  // ports, until clients, ports or subscriptions change.
  MIDIEndpointRef passingDestination_ = 0;
  bool passing_ = false;
  // Destinations whose event was refused for want of a subscription and is
  // to be tried once more.
  std::unordered_set<MIDIEndpointRef> retried_;

  std::size_t heldBound_ = 16 << 20;
  std::function<void()> beforeWrite_;
  // What was dropped, as it is dropped; emptied while nothing is being
  // written.
  std::vector<MIDIEndpointRef> droppedPorts_;
  std::vector<int> droppedClients_;
};

}  // namespace alsa
