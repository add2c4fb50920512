// Decides when the ALSA service's events may go, so that no receiver is sent
// more than it has room for: the sequencer seldom says what it drops. A
// program whose input queue overflows loses the whole queue, and a raw MIDI
// port (hardware through snd-seq-midi, or snd-virmidi) drops what does not fit
// in its buffer. The pacer sees the world only through a PacerWorld, so that
// tests can give it a made-up clock and made-up rooms.
#pragma once

#include <chrono>
#include <climits>
#include <cstddef>
#include <unordered_map>
#include <vector>

#include "midi/alsa/address.h"
#include "midi/alsa/queue.h"
#include "midi/alsa/wire.h"

namespace alsa {

// The time the ALSA service lives by: the steady clock in the product, a
// model's clock in tests, which runs the model's world as it goes.
class Timekeeper {
 public:
  virtual Clock::time_point now() = 0;
  virtual void sleepUntil(Clock::time_point until) = 0;

 protected:
  ~Timekeeper() = default;
};

// What the pacer asks of the world. The pacer never calls back, and never waits.
class PacerWorld {
 public:
  virtual Clock::time_point now() = 0;
  // The room a queue has now; asked only once the caller has said that every
  // event passed before has reached the kernel.
  virtual Room roomIn(const Queue& queue) = 0;
  // The queues an event to the port lands in; none where they cannot be told.
  virtual std::vector<Queue> queuesBehind(int client, int port) = 0;
  // Cells the kernel's notices may yet take in a program's pool: one for each
  // port of it the bridge is subscribed to (ends at exit), one for a new one.
  virtual long noticesOwed(int client) = 0;

 protected:
  ~PacerWorld() = default;
};

// An event as the pacer weighs it.
struct EventSize {
  int client;
  int port;
  bool variable;       // SysEx and other bytes that go as they are
  std::size_t length;  // a variable-length event's bytes
};

// What the pacer says of an event.
struct Verdict {
  enum Kind {
    go,    // `bytes` of it may go now (a variable-length event's; all of a fixed one)
    wait,  // not before `lookAgainAt`
    look,  // the pacer must see the room, which counts only what reached the kernel
  } kind;
  std::size_t bytes = 0;
  Clock::time_point lookAgainAt{};
  // One byte into a raw port's last room, to wake a driver that takes only
  // when written to: no sign that the receiver made room.
  bool wake = false;
};

// A raw MIDI output's driver: what it took of the port's buffer, and its wire.
struct DriverState {
  long taken = -1;       // bytes taken from the buffer since the port opened
  long ownTakenBy = -1;  // the count by which all the bridge wrote is taken
  Wire wire;
  // A look right after a write saw bytes left in the buffer: the count taken
  // then, the bytes written, its time, and the time of the look before.
  long takenAtHeld = -1;
  long writtenAtHeld = 0;
  Clock::time_point heldAt{};
  Clock::time_point heldSince{};
  bool writtenTo = false;
  long written = 0;  // bytes the bridge wrote
};

class Pacer {
 public:
  explicit Pacer(PacerWorld& world) : world_(world) {}
  // A copy's routes would point into the original's queue states.
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Whether the event's destination has room for it now. `written`: every
  // event passed before has reached the kernel, so the room seen counts
  // them; without it, an event the estimates do not cover is judged `look`.
  // A variable-length event to a raw MIDI port may go in part (at least a
  // byte), which the caller sends as an event, then asks again for the rest.
  // Nothing is ever sent into a queue without room, however long that takes.
  // A verdict of `go` counts the event as sent.
  Verdict judge(const EventSize& event, bool written);

  // What was learnt of the port's room is stale: another sender took room (the
  // kernel refused an event), or a new subscription's notice took a cell.
  void roomStale(int client, int port);

  // Every event passed before has reached the kernel. While its wire's pace
  // is unknown, a hardware port that got enough bytes is asked for its room:
  // bytes left in its buffer that a later look finds taken faster than
  // MIDI's wire makes room show a wire that fast.
  void written();

  // Clients, ports or subscriptions changed: the queues behind each
  // destination are asked for again. What was learnt of each queue is kept.
  void forgetRoutes();

  // The kernel refused an event to the port for want of room: when to retry.
  Clock::time_point refused(int client, int port);

  // For the exit's wait: the hardware outputs the bridge wrote to, and a look
  // at one, which the pacer learns from as from any other.
  const std::vector<Queue>& outputsWritten() const { return outputsWritten_; }
  struct OutputLook {
    Room room;
    const DriverState& driver;
    Clock::time_point lastProgress;
  };
  OutputLook lookAtOutput(const Queue& queue);

 private:
  // What the pacer keeps of one queue between events, by what it describes.
  struct PoolState {
    // A pool too small for a whole piece takes variable-length events in
    // pieces of at most this many bytes, once a look has seen its size.
    long pieceBytes = LONG_MAX;
    Clock::duration poll{};  // between looks at a pool without room
  };
  // A raw MIDI port's buffer.
  struct BufferState {
    long capacity = LONG_MAX;  // its room above the wake reserve, once seen
    long expectedFree = 0;     // the room to be seen if the port took nothing since
    long freeAtLook = 0;       // the room the last look saw
    bool wroteSinceLook = false;
    bool wakePending = false;  // a wake-up byte went and no look since
    Clock::time_point lastWake{};
    bool pullsOnWrite = false;  // the driver takes bytes only when written to
    Clock::time_point fullAt{};  // a driver that takes on write, last seen full
    long takenAtFull = 0;
    Clock::time_point lastPieceAt{};  // when the piece that ends an event may go
    Clock::time_point lastLook{};
  };
  struct QueueState {
    long estimate = 0;  // units that may still go without asking: errs low
    bool waiting = false;  // the last look found no room for the event in hand
    Clock::time_point lastProgress{};
    PoolState pool;
    BufferState buffer;
    DriverState driver;
  };

  // One queue's answer: units (cells, bytes) that may go, or none.
  struct Answer {
    long allowed = 0;  // 0: not now
    bool look = false;  // the room must be seen first
    Clock::time_point lookAgainAt{};
    bool wake = false;  // the one byte goes only to wake the driver
  };

  // The queues an event to a destination lands in, each with its state, whose
  // place in states_ stays put (its nodes never move, and none is erased).
  struct Route {
    std::vector<Queue> queues;
    std::vector<QueueState*> states;
  };
  Route& route(int client, int port) {
    const MIDIEndpointRef destination = endpointOf(client, port);
    return lastRoute_ != nullptr && destination == lastDestination_ ? *lastRoute_ : findRoute(destination);
  }
  Route& findRoute(MIDIEndpointRef destination);
  QueueState& stateOf(const Queue& queue) { return states_[queue]; }
  Answer poolAnswer(const Queue& queue, QueueState& state, long needed, bool written);
  Answer rawAnswer(const Queue& queue, QueueState& state, long needed, bool variable, bool written);
  // Asks a raw MIDI port for its room, and learns from what it shows: progress,
  // whether its driver takes bytes by itself, how fast its wire runs.
  // `afterWrite`: the look follows a write into the port.
  Room watchRaw(const Queue& queue, QueueState& state, bool afterWrite = false);

  PacerWorld& world_;
  std::unordered_map<MIDIEndpointRef, Route> routes_;
  // The route judged last: a run of events mostly goes to one destination.
  MIDIEndpointRef lastDestination_ = 0;
  Route* lastRoute_ = nullptr;
  std::unordered_map<Queue, QueueState, QueueHash> states_;
  std::vector<Queue> outputsWritten_;
};

}  // namespace alsa
