// Decides when the ALSA service's events may go, so that no receiver is sent
// more than it has room for.
//
// The sequencer drops what a receiver has no room for and seldom tells the
// sender: a program whose input queue overflows loses the whole queue, and a
// raw MIDI port (hardware through snd-seq-midi, or snd-virmidi) drops what
// does not fit in its buffer without a word. So before each event the pacer
// makes sure every queue the event will land in has room for it, waiting
// while the receiver drains. It sees the world only through a PacerWorld, so
// that its decisions can be tried against a made-up clock and made-up rooms.
#pragma once

#include <chrono>
#include <climits>
#include <cstddef>
#include <unordered_map>
#include <vector>

#include "midi/alsa/address.h"
#include "midi/alsa/room.h"

namespace alsa {

using Clock = std::chrono::steady_clock;

// The time the ALSA service lives by: the steady clock in the product, a
// model's clock in tests, which runs the model's world as it goes.
class Timekeeper {
 public:
  virtual Clock::time_point now() = 0;
  virtual void sleepUntil(Clock::time_point until) = 0;

 protected:
  ~Timekeeper() = default;
};

// What the pacer asks of the world.
class PacerWorld {
 public:
  virtual Clock::time_point now() = 0;
  // Returns at `until` or a little later; the caller's hold on the sequencer
  // is let go meanwhile.
  virtual void waitUntil(Clock::time_point until) = 0;
  // The room a queue has now, counting every event sent to it before. The
  // ALSA service writes out the events it holds first, and an event among
  // them that the sequencer refuses is waited for there, through this pacer.
  virtual Room roomIn(const Queue& queue) = 0;
  // The queues an event to the port lands in; none where they cannot be told.
  virtual std::vector<Queue> queuesBehind(int client, int port) = 0;

 protected:
  ~PacerWorld() = default;
};

// An event as the pacer weighs it.
struct Outgoing {
  int client;
  int port;
  bool variable;       // SysEx and other bytes that go as they are
  std::size_t length;  // a variable-length event's bytes
};

class Pacer {
 public:
  explicit Pacer(PacerWorld& world) : world_(world) {}

  // Returns once the event's destination has room for it, or once a
  // receiver has made no progress for a second (and then at once for that
  // receiver until it makes room again). Returns how many of a
  // variable-length event's bytes may go now: all of them, or, where the
  // event lands in a raw MIDI port's buffer, as many as there is room for,
  // at least one. The caller sends those as an event of their own and asks
  // again for the rest.
  std::size_t makeRoom(const Outgoing& event);

  // The sequencer refused an event for want of room in a program's input
  // queue, which another sender took: waits until the queue has room for it
  // again. False for a receiver given up on, also once giveUpAfter has
  // passed since `refusedAt`, or for a port that passes events on, whose
  // event is then dropped.
  bool awaitRefusedRoom(const Outgoing& event, Clock::time_point refusedAt);

  // Waits until every hardware MIDI port the bridge wrote to has put the
  // bridge's bytes on the wire, as far as can be told: those bytes taken
  // from the port's buffer by its driver, and time enough for the wire to
  // carry what the driver holds. Some drivers discard what they hold when
  // the port closes, which exiting does. Bytes other programs write after
  // the bridge's own are not waited for.
  void awaitWire();

  // Clients, ports or subscriptions changed: what lies behind a destination
  // is looked up again. What was learnt of each queue is kept.
  void forgetRoutes();

  // How a queue is doing, as the pacer last judged it.
  struct Judgement {
    bool givenUp;
    bool pullsOnWrite;
  };
  Judgement judgement(const Queue& queue) const;

 private:
  // What the pacer keeps of one queue between events.
  struct QueueState {
    long estimate = 0;  // units that may still go without asking: errs low
    long capacity = LONG_MAX;  // a raw port's room above its wake reserve, once seen
    long reserve = 0;   // a pool's cells left to other senders
    bool givenUp = false;
    Clock::time_point lastProgress{};
    // Raw MIDI ports:
    long expectedFree = 0;  // the room to be seen if the port took nothing since
    bool wroteSinceLook = false;
    bool wakePending = false;  // a wake-up byte went and no look since
    Clock::time_point lastWake{};
    bool pullsOnWrite = false;  // the driver takes bytes only when written to
    // Raw MIDI outputs: what the driver took, and the wire behind it.
    long taken = -1;       // bytes taken from the buffer since the port opened
    long ownTakenBy = -1;  // the count by which all the bridge wrote is taken
    Clock::time_point lastLook{};
    Clock::time_point lastTake{};
    long heldAtTake = 0;
    Clock::time_point fullAt{};  // a driver that takes on write, last seen full
    long takenAtFull = 0;
    struct Take {
      Clock::time_point at;
      long bytes;
    };
    std::vector<Take> takes;  // since the wire was last surely idle
    long saturatedBytes = 0;  // taken while the buffer stayed full
    Clock::duration saturatedTime{};
    double observedRate = 0;  // bytes a second, 0 until seen
    bool writtenTo = false;
    long written = 0;  // bytes the bridge wrote
  };

  const std::vector<Queue>& route(int client, int port);
  QueueState& stateOf(const Queue& queue);
  long waitForCells(const Queue& queue, QueueState& state, long needed);
  long rawPiece(const Queue& queue, QueueState& state, long needed, bool variable);
  // Asks a raw MIDI port for its room and learns from what it shows.
  Room watchRaw(const Queue& queue, QueueState& state);
  void noteWrite(const Queue& queue, QueueState& state, long bytes);
  double wireRate(const QueueState& state) const;
  void awaitLastPieceRoom(const Queue& queue, QueueState& state, long needed);
  static Clock::time_point carried(Clock::time_point idle, const QueueState::Take& take, double rate);
  static Clock::time_point wireIdleAt(const std::vector<QueueState::Take>& takes, double rate);

  PacerWorld& world_;
  std::unordered_map<MIDIEndpointRef, std::vector<Queue>> routes_;
  std::vector<Queue> currentRoute_;  // the latest event's, which a wait leaves as it is
  MIDIEndpointRef currentDestination_ = 0;
  bool haveCurrent_ = false;
  bool currentStale_ = true;
  std::unordered_map<Queue, QueueState, QueueHash> states_;
  std::vector<Queue> outputsWritten_;
};

}  // namespace alsa
