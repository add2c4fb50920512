#include "midi/alsa/pacer.h"

#include <algorithm>
#include <climits>

namespace alsa {

namespace {

using namespace std::chrono_literals;

constexpr long unpaced = LONG_MAX / 2;
// An event refused for want of room is tried again no sooner: another
// sender had taken the room it found.
constexpr Clock::duration refusedRetry = 1ms;
// A pool without room is asked again soon, then less often while it stays
// full: a program that reads in bulk may leave it so for seconds.
constexpr Clock::duration firstCellPoll = 100us;
constexpr Clock::duration longestCellPoll = 10ms;
// Looks further apart than this are not watching: progress is counted from
// the next one.
constexpr Clock::duration watchGap = 50ms;
// Bytes left in a raw port's buffer at a write, this many of which a later
// look finds taken at this pace or faster, show a wire faster than MIDI's. A
// UART driver that takes on write into its own full buffer takes no faster
// than its wire makes room (counted from the look before that write); one
// that takes from its interrupt, no faster than its FIFO empties.
constexpr long fastEvidenceBytes = 64;
constexpr double fastEvidenceRate = 2 * nominalWireRate;
// Some drivers (serial UARTs) take from a raw port's buffer only when it is
// written to, so a full buffer would never make room again. The last bytes of
// its room are kept for wake-ups: a byte, or a channel message whole, every
// 250 ms while the port makes no progress; 100 bytes last 25 s.
constexpr long wakeReserve = 100;
constexpr Clock::duration wakeEvery = 250ms;
// Such a driver also keeps what it had no room for until the next write,
// which may never come. So the piece that ends an event goes alone, once the
// driver has room for it and all the buffer holds, to take everything then.
// The wait, at most 4 KiB's wire time, stays under the 3 s without a write
// after which the serial UART driver puts out its part select again.
constexpr Clock::duration lastPieceMargin = 5ms;
// A sequencer cell carries 28 bytes of a variable-length event. A MIDI 2.0
// program's pool takes a cell per UMP packet, which carries 6 bytes of a
// SysEx (F0 and F7 are counted as if they were data: it errs high).
constexpr long cellBytes = 28;
constexpr long umpPacketBytes = 6;

long cellsFor(bool variable, long length, bool ump) {
  if (!variable) return 1;
  if (ump) return std::max(1L, (length + umpPacketBytes - 1) / umpPacketBytes);
  return 1 + (length + cellBytes - 1) / cellBytes;
}

}  // namespace

Verdict Pacer::judge(const EventSize& event, bool written) {
  const Route& found = route(event.client, event.port);
  const std::vector<Queue>& queues = found.queues;
  // The commonest case: one program whose pool is known to have room.
  if (queues.size() == 1 && queues.front().kind == Queue::pool) {
    QueueState& state = *found.states.front();
    const long cells = cellsFor(event.variable, static_cast<long>(event.length), queues.front().ump);
    if (state.estimate >= cells) {
      state.estimate -= cells;
      return {Verdict::go, event.variable ? event.length : 0};
    }
  }
  // A fixed-length event becomes at most three MIDI bytes.
  const long rawBytes = event.variable ? static_cast<long>(event.length) : 3;
  long allowed = event.variable ? static_cast<long>(event.length) : 0;
  Verdict verdict{Verdict::go};
  bool wake = false;
  // Every queue is asked before any is counted: one without room holds the
  // event for all of them.
  for (std::size_t i = 0; i < queues.size(); ++i) {
    const Queue& queue = queues[i];
    QueueState& state = *found.states[i];
    // A pool too small for the whole event is asked for the piece it takes.
    const long poolPiece = event.variable ? std::min(allowed, state.pool.pieceBytes) : 0;
    const Answer answer = queue.kind == Queue::pool
                              ? poolAnswer(queue, state, cellsFor(event.variable, poolPiece, queue.ump), written)
                              : rawAnswer(queue, state, rawBytes, event.variable, written);
    if (answer.look) return {Verdict::look};
    if (answer.allowed == 0) {
      if (verdict.kind != Verdict::wait || answer.lookAgainAt < verdict.lookAgainAt)
        verdict = {Verdict::wait, 0, answer.lookAgainAt};
      continue;
    }
    allowed = std::min(allowed, queue.kind == Queue::pool ? (event.variable ? state.pool.pieceBytes : 0) : answer.allowed);
    wake = wake || answer.wake;
  }
  if (verdict.kind == Verdict::wait) return verdict;
  // Every queue gets the same piece: the least any of them allowed.
  const long sent = event.variable ? allowed : rawBytes;
  for (std::size_t i = 0; i < queues.size(); ++i) {
    const Queue& queue = queues[i];
    QueueState& state = *found.states[i];
    if (queue.kind == Queue::pool) {
      state.estimate -= cellsFor(event.variable, sent, queue.ump);
      continue;
    }
    state.estimate = std::max(state.estimate - sent, 0L);
    state.buffer.expectedFree -= sent;
    state.buffer.wroteSinceLook = true;
    state.driver.written += sent;
    if (queue.kind != Queue::rawOutput) continue;
    if (!state.driver.writtenTo) {
      state.driver.writtenTo = true;
      outputsWritten_.push_back(queue);
    }
    if (state.driver.taken >= 0)
      state.driver.ownTakenBy = state.driver.taken + (state.buffer.capacity + wakeReserve - state.buffer.expectedFree);
  }
  return {Verdict::go, static_cast<std::size_t>(event.variable ? allowed : 0), {}, wake};
}

void Pacer::roomStale(int client, int port) {
  for (QueueState* state : route(client, port).states) {
    state->estimate = 0;
    // A port opened anew has a driver with room again.
    state->driver.takenAtHeld = -1;
  }
}

void Pacer::written() {
  for (const Queue& queue : outputsWritten_) {
    QueueState& state = stateOf(queue);
    // Fewer bytes tell nothing, and the pace, once seen, needs no more looks.
    if (state.driver.wire.fast() || state.buffer.pullsOnWrite || state.driver.taken < 0 ||
        state.buffer.freeAtLook - state.buffer.expectedFree < fastEvidenceBytes)
      continue;
    // What the look saw serves the next event as its own look would.
    const Room room = watchRaw(queue, state, true);
    if (room.free >= 0) state.estimate = std::max(room.free - wakeReserve, 0L);
  }
}

void Pacer::forgetRoutes() {
  routes_.clear();
  lastRoute_ = nullptr;
  // A queue may be another's now (a port reopened).
  for (auto& [queue, state] : states_) {
    state.estimate = 0;
    state.driver.takenAtHeld = -1;
  }
}

Clock::time_point Pacer::refused(int client, int port) {
  roomStale(client, port);
  return world_.now() + refusedRetry;
}

Pacer::OutputLook Pacer::lookAtOutput(const Queue& queue) {
  QueueState& state = stateOf(queue);
  const Room room = watchRaw(queue, state);
  return {room, state.driver, state.lastProgress};
}

Pacer::Route& Pacer::findRoute(MIDIEndpointRef destination) {
  auto found = routes_.find(destination);
  if (found == routes_.end()) {
    Route made{world_.queuesBehind(clientOf(destination), portOf(destination)), {}};
    for (const Queue& queue : made.queues) made.states.push_back(&stateOf(queue));
    found = routes_.emplace(destination, std::move(made)).first;
  }
  lastDestination_ = destination;
  lastRoute_ = &found->second;
  return found->second;
}

// Whether a program's pool has `needed` cells beyond those left to other
// senders and to the kernel's own notices; the cells that may go unasked.
Pacer::Answer Pacer::poolAnswer(const Queue& queue, QueueState& state, long needed, bool written) {
  if (state.estimate >= needed) return {needed};
  if (!written) return {0, true};
  const Room room = world_.roomIn(queue);
  if (room.free < 0) {
    state.estimate = unpaced;
    return {needed};
  }
  // Another sender that finds the pool full overflows the program's queue,
  // which the kernel empties at its next read: a few cells are left to others.
  const long othersShare = std::clamp(room.capacity / 8, 1L, 32L);
  // An empty pool of a few cells still takes an event of two.
  const long reserve = std::min(othersShare + world_.noticesOwed(queue.client), std::max(room.capacity - 2, 0L));
  // The kernel refuses (-ENOMEM), and overflows the queue, an event with as
  // many data cells as the pool has in all; one that needs more than the
  // bridge's room goes in pieces that fit beside another sender's share too.
  const long most = std::clamp(room.capacity - reserve - othersShare, 2L, std::max(room.capacity, 2L));
  const long mostBytes = queue.ump ? most * umpPacketBytes : (most - 1) * cellBytes;
  const long before = state.pool.pieceBytes;
  state.pool.pieceBytes = mostBytes;
  // The caller counted the event whole: it asks again for the piece.
  if (mostBytes < before && needed > most) return {0, true};
  const long fits = std::min(needed, std::max(room.capacity - reserve, 1L));
  if (room.free - reserve >= fits) {
    state.estimate = room.free - reserve;
    state.pool.poll = {};
    state.waiting = false;
    return {needed};
  }
  state.estimate = 0;
  state.pool.poll = state.waiting ? std::min(state.pool.poll * 2, longestCellPoll) : firstCellPoll;
  state.waiting = true;
  // Read only here: a look that finds room, as most do, needs no time, and
  // on some machines each read of the clock is a system call.
  return {0, false, world_.now() + state.pool.poll};
}

// How many of an event's `needed` bytes may go to a raw port now: all of
// them once there is room; for a variable-length event, as many as there is
// room for once a look found too little, or one byte to wake the driver.
Pacer::Answer Pacer::rawAnswer(const Queue& queue, QueueState& state, long needed, bool variable, bool written) {
  const bool holdLast = state.buffer.pullsOnWrite;
  const bool lastPiece = holdLast && (!variable || needed == 1);
  if (holdLast && variable && needed > 1) --needed;
  needed = std::min(needed, state.buffer.capacity);
  if (!lastPiece && state.estimate >= needed) return {needed};
  if (!written) return {0, true};
  if (lastPiece && state.buffer.lastPieceAt == Clock::time_point{}) {
    // Reckoned once for each last piece, as each look may mark the driver
    // full anew: when it has room for all the buffer holds and the piece,
    // counted from when it was last seen full, with what it took since.
    const Room look = watchRaw(queue, state);
    Clock::time_point readyAt{};
    if (look.free >= 0 && look.taken >= 0 && state.buffer.fullAt != Clock::time_point{}) {
      const long bytes = look.taken - state.buffer.takenAtFull + look.capacity - look.free + needed;
      readyAt = state.buffer.fullAt + wireTime(static_cast<double>(bytes), state.driver.wire.rate()) + lastPieceMargin;
    }
    state.buffer.lastPieceAt = std::max(readyAt, world_.now());
  }
  if (lastPiece && state.buffer.lastPieceAt > world_.now()) return {0, false, state.buffer.lastPieceAt};
  const Room room = watchRaw(queue, state);
  if (room.free < 0) {
    // Nobody has a virtual port's raw side open: what goes now is lost
    // whatever is done, and the next event looks again, since a reader may
    // open it at any time without a word to the bridge.
    return {needed};
  }
  needed = std::min(needed, state.buffer.capacity);
  const long usable = room.free - wakeReserve;
  const Clock::time_point now = world_.now();
  long piece = 0;
  bool wake = false;
  if (usable >= needed || (lastPiece && room.free >= needed)) {
    piece = needed;
  } else if (variable && state.waiting && usable > 0) {
    piece = usable;
  } else if (room.free >= (variable ? 1 : needed) && now - state.lastProgress >= wakeEvery &&
             now - state.buffer.lastWake >= wakeEvery) {
    // A channel message cannot go in part: it wakes the driver whole.
    piece = variable ? 1 : needed;
    wake = true;
    state.buffer.wakePending = true;
    state.buffer.lastWake = now;
  }
  if (piece == 0) {
    state.waiting = true;
    return {0, false, now + rawPoll};
  }
  state.waiting = false;
  state.buffer.lastPieceAt = {};
  state.estimate = std::max(usable, 0L);
  return {piece, false, {}, wake};
}

Room Pacer::watchRaw(const Queue& queue, QueueState& state, bool afterWrite) {
  const Room room = world_.roomIn(queue);
  const Clock::time_point now = world_.now();
  if (room.free < 0) {
    state.driver.takenAtHeld = -1;
    return room;
  }
  if (now - state.buffer.lastLook > watchGap) state.lastProgress = now;
  state.buffer.capacity = std::max(room.capacity - wakeReserve, 1L);
  if (room.free > state.buffer.expectedFree || (room.taken >= 0 && state.driver.taken >= 0 && room.taken > state.driver.taken)) {
    state.lastProgress = now;
    if (queue.kind == Queue::rawOutput) {
      // A byte taken right after a wake-up is the driver answering a write;
      // room made while nobody wrote is a driver that drains by itself, and
      // one stall of a port that does is no reason to judge it otherwise.
      if (state.buffer.wakePending) state.buffer.pullsOnWrite = true;
      else if (!state.buffer.wroteSinceLook) state.buffer.pullsOnWrite = false;
    }
  }
  state.buffer.wakePending = false;
  state.buffer.wroteSinceLook = false;
  state.buffer.expectedFree = room.free;
  state.buffer.freeAtLook = room.free;
  const long held = room.capacity - room.free;
  if (state.driver.takenAtHeld >= 0 && room.taken >= 0) {
    const long since = room.taken - state.driver.takenAtHeld;
    if (since < 0) {
      state.driver.takenAtHeld = -1;
    } else if (since >= fastEvidenceBytes) {
      // Without a write since, the driver took them by itself from that look
      // on; else they may have been taken at a write, with room its wire
      // made since the write before.
      const Clock::time_point from = state.driver.written == state.driver.writtenAtHeld ? state.driver.heldAt : state.driver.heldSince;
      const double rate = static_cast<double>(since) / std::chrono::duration<double>(now - from).count();
      if (rate >= fastEvidenceRate) state.driver.wire.sawPace(rate);
      state.driver.takenAtHeld = -1;
    }
  }
  if (afterWrite && held > 0 && room.taken >= 0 && state.driver.takenAtHeld < 0) {
    state.driver.takenAtHeld = room.taken;
    state.driver.writtenAtHeld = state.driver.written;
    state.driver.heldAt = now;
    state.driver.heldSince = state.buffer.lastLook;
  }
  if (room.taken >= 0) {
    if (state.driver.taken >= 0 && room.taken > state.driver.taken) state.driver.wire.took(now, room.taken - state.driver.taken, held);
    state.driver.taken = room.taken;
  }
  if (held > 0 && state.buffer.pullsOnWrite) {
    // Bytes left in the buffer of a driver that takes on write: it was full.
    state.buffer.fullAt = now;
    state.buffer.takenAtFull = room.taken;
  }
  state.buffer.lastLook = now;
  return room;
}

}  // namespace alsa
