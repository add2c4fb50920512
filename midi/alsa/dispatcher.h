// Pieces on their way out: queued for their destination in order, made into
// events as the pacer finds room for them in alsa-lib's output buffer, and
// taken off once the kernel has them. It never writes or takes in
// announcements by itself: where it needs a write to go on, it says so.
#pragma once

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <unordered_set>

#include "midi/alsa/address.h"
#include "midi/alsa/connection.h"
#include "midi/alsa/destination_queues.h"
#include "midi/alsa/exit_wait.h"
#include "midi/alsa/kernel_view.h"
#include "midi/alsa/kernel_writer.h"
#include "midi/alsa/main_loop_wake.h"
#include "midi/alsa/pacer.h"
#include "midi/alsa/subscriptions.h"

namespace alsa {

class Dispatcher final {
 public:
  Dispatcher(const Connection& connection, Timekeeper& time, Subscriptions& subscriptions, MainLoopWake& wake)
      : connection_(connection), time_(time), subscriptions_(subscriptions), wake_(wake), writer_(connection),
        view_(connection, time, subscriptions) {}
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  int open();  // 0, or a negative error

  // Subscribes where the bridge is not, announcements taken in first.
  void subscribe(MIDIEndpointRef destination) {
    if (!subscriptions_.subscribed(destination)) subscribeNow(destination);
  }
  // Queues a whole message, or a piece the framer passed through, and sends
  // it at once, or, where the destination waits, what is due; the bridge is
  // subscribed to it. True where a write is wanted to go on (resume).
  enum Kind : std::uint8_t { message, passThrough };
  bool queue(MIDIEndpointRef destination, std::span<const std::uint8_t> piece, Kind kind);
  bool resume(MIDIEndpointRef destination);
  // Sends what waits and is due; true where a write is wanted first.
  bool sendDue();
  bool pending() const { return writer_.pending() > 0; }
  // Writes the buffer, takes off what the kernel took, deals with a refusal.
  void writeOut();

  // Over the bound past which the reader waits (16 MiB); next due (max: never).
  bool overBound() const { return queues_.heldBytes() > heldBound_; }
  std::size_t heldBytes() const { return queues_.heldBytes(); }
  Clock::time_point nextDue() { return queues_.earliestDue(); }
  bool holdsAny() const { return !queues_.waiting().empty(); }
  bool waitsUnsubscribed() const {
    const auto unsubscribed = [this](MIDIEndpointRef held) { return !subscriptions_.subscribed(held); };
    return std::any_of(queues_.waiting().begin(), queues_.waiting().end(), unsubscribed);
  }
  void setHeldBound(std::size_t bytes) { heldBound_ = bytes; }

  // At exit (exit_wait.h).
  void makeAllDue();
  Clock::time_point giveUpOnStalled() { return exit_.giveUpOnStalled(queues_); }
  bool wireDone(Clock::time_point& lookAgainAt) { return exit_.wireDone(pacer_, lookAgainAt); }

  // Clients, ports or subscriptions changed.
  void forgetRoutes() {
    pacer_.forgetRoutes();
    passingDestination_ = 0;
    changed_ = true;
  }
  // What is held for a destination, or a client's, that went is dropped with
  // it; and, where announcements were lost, for any port no longer there.
  void drop(MIDIEndpointRef destination);
  void dropClient(int client);
  void dropGone();

 private:
  enum class Stop { done, wait, write };
  // `now` is read where the destination already waits: a piece that goes
  // then is its receiver's progress.
  Stop send(MIDIEndpointRef destination, DestinationQueues::Held& held, Clock::time_point now,
             const midi::PieceQueue::Piece& inHand = {});
  bool sendIfDue(MIDIEndpointRef destination, DestinationQueues::Held& held, const midi::PieceQueue::Piece& inHand = {});
  void subscribeNow(MIDIEndpointRef destination);
  bool passesOn(MIDIEndpointRef destination);
  // Drops the buffer unwritten: each destination goes on from its front piece.
  void unbuffer(Clock::time_point now);
  void handleRefused(MIDIEndpointRef destination, int result);
  template <typename Gone>
  void dropIf(Gone gone);

  const Connection& connection_;
  Timekeeper& time_;
  Subscriptions& subscriptions_;
  MainLoopWake& wake_;
  KernelWriter writer_;
  KernelView view_;
  Pacer pacer_{view_};
  DestinationQueues queues_;
  ExitWait exit_{view_};
  snd_midi_event_t* encoder_ = nullptr;

  // Whether the destination last asked about passes events on to several
  // ports; asked again after any change.
  MIDIEndpointRef passingDestination_ = 0;
  bool passing_ = false;
  // Refused for want of a subscription, to be tried once more.
  std::unordered_set<MIDIEndpointRef> retried_;
  std::size_t heldBound_ = 16 << 20;
  // Announcements came since the last write: a subscription may be undone.
  bool changed_ = false;
};

}  // namespace alsa
