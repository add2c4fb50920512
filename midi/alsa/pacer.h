// Decides when the ALSA service's events may go, so that no receiver is sent
// more than it has room for.
//
// The sequencer drops what a receiver has no room for and seldom tells the
// sender: a program whose input queue overflows loses the whole queue, and a
// raw MIDI port (hardware through snd-seq-midi, or snd-virmidi) drops what
// does not fit in its buffer without a word. So before each event the pacer
// makes sure every queue the event will land in has room for it, and says
// when to look again where one has not. It sees the world only through a
// PacerWorld, so that its decisions can be tried against a made-up clock and
// made-up rooms.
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

// What the pacer asks of the world. It is only ever asked: it never calls
// back into what asked it, and it never waits.
class PacerWorld {
 public:
  virtual Clock::time_point now() = 0;
  // The room a queue has now. The pacer asks only when the caller has said
  // that every event it passed before has reached the kernel.
  virtual Room roomIn(const Queue& queue) = 0;
  // The queues an event to the port lands in; none where they cannot be told.
  virtual std::vector<Queue> queuesBehind(int client, int port) = 0;
  // The cells the kernel's own notices may yet take in a program's pool:
  // one for each of its ports the bridge is subscribed to, whose end at
  // exit the kernel tells it of, and one for a subscription made anew.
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
  // What goes is one byte into a raw port's last room, to wake a driver
  // that takes only when written to: it shows no room the receiver made.
  bool wake = false;
};

// A raw MIDI output's driver: what it took of the port's buffer, and the
// wire behind it.
struct DriverState {
  long taken = -1;       // bytes taken from the buffer since the port opened
  long ownTakenBy = -1;  // the count by which all the bridge wrote is taken
  Wire wire;
  // A look right after a write saw bytes left in the buffer: the count
  // taken by then, the bytes written, when it was made, and when the port
  // was looked at before that write.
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

  // Whether the event's destination has room for it now. `written` says
  // that every event the pacer passed before has reached the kernel, so
  // that the room it sees counts them; without it, an event the estimates
  // do not cover is judged `look`. A variable-length event that lands in a
  // raw MIDI port's buffer may go in part: as many bytes as there is room
  // for, at least one; the caller sends those as an event of their own and
  // asks again for the rest. A receiver that makes no room is waited for as
  // long as it takes: nothing is ever sent into a queue without room for
  // it. A verdict of `go` counts the event as sent.
  Verdict judge(const EventSize& event, bool written);

  // What was learnt of the room behind the port is stale: another sender
  // took room the kernel then refused an event for, or a new subscription's
  // notice took a cell.
  void roomStale(int client, int port);

  // Every event passed before has reached the kernel. A hardware port the
  // write put enough into is asked again while its wire's pace is unknown:
  // bytes its driver left in the buffer at the write, taken by a later look
  // faster than MIDI's wire makes room, show a wire that fast.
  void written();

  // Clients, ports or subscriptions changed: the queues behind each
  // destination are asked for again. What was learnt of each queue is kept.
  void forgetRoutes();

  // The kernel refused an event to the port for want of room, which another
  // sender took. When to try again.
  Clock::time_point refused(int client, int port);

  // The hardware outputs the bridge wrote to, and a look at one, which
  // the pacer learns from as from any other: for the exit's wait.
  const std::vector<Queue>& outputsWritten() const { return outputsWritten_; }
  struct OutputLook {
    Room room;
    const DriverState& driver;
    Clock::time_point lastProgress;
  };
  OutputLook lookAtOutput(const Queue& queue);
  const DriverState& driverOf(const Queue& queue) { return stateOf(queue).driver; }

 private:
  // What the pacer keeps of one queue between events, by what it describes.
  struct PoolState {
    long reserve = 0;  // cells left to other senders and the kernel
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
  QueueState& stateOf(const Queue& queue);
  Answer poolAnswer(const Queue& queue, QueueState& state, long needed, bool written);
  Answer rawAnswer(const Queue& queue, QueueState& state, long needed, bool variable, bool written);
  // Asks a raw MIDI port for its room and learns from what it shows.
  // `afterWrite`: the look follows a write into the port.
  Room watchRaw(const Queue& queue, QueueState& state, bool afterWrite = false);
  void noteWrite(const Queue& queue, QueueState& state, long bytes);
  Clock::time_point lastPieceReadyAt(const Queue& queue, QueueState& state, long needed);

  PacerWorld& world_;
  std::unordered_map<MIDIEndpointRef, Route> routes_;
  // The route judged last: a run of events mostly goes to one destination,
  // which is then looked up once.
  MIDIEndpointRef lastDestination_ = 0;
  Route* lastRoute_ = nullptr;
  std::unordered_map<Queue, QueueState, QueueHash> states_;
  std::vector<Queue> outputsWritten_;
};

}  // namespace alsa
