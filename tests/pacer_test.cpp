// The pacer's decisions against made-up receivers on a made-up clock: each
// case runs seconds of receiver time in milliseconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <vector>

#include "midi/alsa/exit_wait.h"
#include "midi/alsa/pacer.h"

namespace {

using namespace std::chrono_literals;
using alsa::Queue;
using alsa::Clock;

constexpr double wireRate = 3125;

// A raw MIDI output: a 4 KiB buffer in front of a driver.
struct RawPort {
  enum Driver { drainsByItself, takesOnWrite } driver = drainsByItself;
  double rate = wireRate;  // the driver's own pace, or its wire's
  long size = 4096;
  long driverSize = 32768;
  std::vector<std::pair<Clock::duration, Clock::duration>> stalls;  // since the start
  // A stall that ends, by coincidence, at the first write after 200 ms of it.
  bool stallEndsAtAWrite = false;
  double otherWriter = 0;  // bytes a second another program writes

  double held = 0;
  double driverHeld = 0;
  long taken = 0;
  double takenExactly = 0;
  long overflowed = 0;

  void put(double bytes, Clock::duration since) {
    const double fits = std::min(bytes, size - held);
    overflowed += static_cast<long>(bytes - fits + 0.5);
    held += fits;
    for (auto& [from, to] : stalls) {
      if (!stallEndsAtAWrite || since < from + 200ms || since >= to) continue;
      // The port resumes with a USB packet's worth at once.
      to = since;
      const double packet = std::min(held, 64.0);
      held -= packet;
      takenExactly += packet;
      taken = static_cast<long>(std::floor(takenExactly + 1e-6));
    }
    if (driver == takesOnWrite) pull();
  }
  void pull() {
    const double take = std::floor(std::min(held, driverSize - driverHeld));
    held -= take;
    driverHeld += take;
    taken += static_cast<long>(take);
    takenExactly = static_cast<double>(taken);
  }
  // One step of `dt` at `since` after the start.
  void run(Clock::duration since, Clock::duration dt) {
    const double seconds = std::chrono::duration<double>(dt).count();
    if (otherWriter > 0) put(otherWriter * seconds, since);
    for (const auto& [from, to] : stalls)
      if (since >= from && since < to) return;
    if (driver == drainsByItself) {
      const double take = std::min(held, rate * seconds);
      held -= take;
      driverHeld = 0;
      takenExactly += take;
      taken = static_cast<long>(std::floor(takenExactly + 1e-6));
    } else {
      driverHeld = std::max(0.0, driverHeld - rate * seconds);
    }
  }
  double unsent() const { return held + driverHeld; }
};

// A program's input pool.
struct Pool {
  long size = 200;
  double free = 200;
  double readRate = 0;  // cells a second
  long overflowed = 0;
  double leastFree = 200;

  void put(long cells) {
    if (cells > free) ++overflowed;
    free = std::max(0.0, free - cells);
    leastFree = std::min(leastFree, free);
  }
  void run(Clock::duration dt) { free = std::min<double>(size, free + readRate * std::chrono::duration<double>(dt).count()); }
};

class World final : public alsa::PacerWorld {
 public:
  static constexpr int portClient = 20, poolClient = 128, throughClient = 14;
  RawPort port;
  RawPort second;  // with `port`, behind a port that passes events on
  Pool pool;
  int asks = 0;
  Clock::time_point start = Clock::time_point{} + 100h;

  Clock::time_point now() override { return now_; }
  // A pacer that would wait this long is stuck: the case fails rather than
  // hangs.
  static constexpr Clock::duration longest = 300s;
  void waitUntil(Clock::time_point until) {
    if (until - start > longest) throw std::runtime_error("waited past the case's end");
    // An announcement may come while the pacer waits.
    if (forgetOnWait != nullptr) forgetOnWait->forgetRoutes();
    pass(until - now_);
  }
  alsa::Pacer* forgetOnWait = nullptr;
  std::size_t lastPiece = 0;  // the bytes of the last piece that went
  alsa::Room roomIn(const Queue& queue) override {
    ++asks;
    if (queue.kind == Queue::pool) return {static_cast<long>(pool.free), pool.size};
    const RawPort& p = queue == secondQueue ? second : port;
    return {static_cast<long>(p.size - std::ceil(p.held)), p.size, p.taken};
  }
  long noticesOwed(int) override { return 2; }
  std::vector<Queue> queuesBehind(int client, int) override {
    if (client == poolClient) return {{.kind = Queue::pool, .client = poolClient}};
    if (client == throughClient) return {rawQueue, secondQueue};
    return {rawQueue};
  }

  void pass(Clock::duration time) {
    for (Clock::duration step = 1ms; time > Clock::duration::zero(); time -= step) {
      step = std::min<Clock::duration>(time, 1ms);
      port.run(now_ - start, step);
      second.run(now_ - start, step);
      pool.run(step);
      now_ += step;
    }
  }
  Clock::duration elapsed() const { return now_ - start; }

  const Queue rawQueue{.kind = Queue::rawOutput, .card = 1, .device = 0, .substream = 0};
  const Queue secondQueue{.kind = Queue::rawOutput, .card = 2, .device = 0, .substream = 0};

 private:
  Clock::time_point now_ = start;
};

// Sends one event through the pacer the way the service does: asks, and
// where the verdict is to wait, lets the world run until then and asks
// again; a variable-length one in the pieces it allows.
void send(alsa::Pacer& pacer, World& world, int client, bool variable, std::size_t length) {
  std::size_t left = length;
  do {
    const alsa::Verdict verdict = pacer.judge({client, 0, variable, left}, true);
    ASSERT_NE(verdict.kind, alsa::Verdict::look) << "asked to look though everything was written";
    if (verdict.kind == alsa::Verdict::wait) {
      ASSERT_GT(verdict.lookAgainAt, world.now());
      world.waitUntil(verdict.lookAgainAt);
      continue;
    }
    const std::size_t allowed = verdict.bytes;
    world.lastPiece = allowed;
    if (client == World::poolClient) {
      world.pool.put(variable ? 1 + (static_cast<long>(allowed) + 27) / 28 : 1);
    } else {
      world.port.put(variable ? static_cast<double>(allowed) : 3.0, world.elapsed());
      if (client == World::throughClient) world.second.put(variable ? static_cast<double>(allowed) : 3.0, world.elapsed());
    }
    if (!variable) return;
    ASSERT_GE(allowed, 1u);
    left -= allowed;
  } while (left > 0);
}

// The exit's wait for the wire, as the service runs it.
void awaitWire(alsa::Pacer& pacer, World& world) {
  alsa::ExitWait exit(world);
  for (Clock::time_point until; !exit.wireDone(pacer, until);) world.waitUntil(until);
}

// Whether the pacer takes the raw port's driver to take bytes only when
// written to: then the last byte of a SysEx goes alone, once the driver has
// had time to make room for it.
bool lastByteGoesAlone(alsa::Pacer& pacer, World& world) {
  send(pacer, world, World::portClient, true, 2);
  return world.lastPiece == 1;
}

void sendSysEx(alsa::Pacer& pacer, World& world, int client, std::size_t bytes) {
  for (std::size_t sent = 0; sent < bytes; sent += 256) send(pacer, world, client, true, std::min<std::size_t>(256, bytes - sent));
}

Clock::duration wireTime(double bytes, double rate = wireRate) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bytes / rate));
}

TEST(Pacer, AProgramThatKeepsUpIsNotAskedForEveryEvent) {
  World world;
  world.pool.readRate = 1e6;
  alsa::Pacer pacer(world);
  for (int i = 0; i < 1000; ++i) {
    send(pacer, world, World::poolClient, false, 0);
    world.pass(10us);
  }
  EXPECT_LT(world.asks, 50);
  EXPECT_EQ(world.pool.overflowed, 0);
}

TEST(Pacer, AProgramsPoolKeepsRoomForOtherSenders) {
  World world;
  world.pool.readRate = 2000;
  alsa::Pacer pacer(world);
  sendSysEx(pacer, world, World::poolClient, 64 * 1024);
  EXPECT_EQ(world.pool.overflowed, 0);
  EXPECT_GE(world.pool.leastFree, world.pool.size / 8) << "the pool was filled to the brim";
}

// A program that reads nothing for five seconds is waited for, looked at less
// often as it stays full, and never sent more than its pool has room for.
TEST(Pacer, AProgramThatStopsReadingIsWaitedForAndNeverOverflowed) {
  World world;
  alsa::Pacer pacer(world);
  world.pool.readRate = 0;
  const Clock::time_point until = world.now() + 5s;
  int waits = 0;
  for (;;) {
    const alsa::Verdict verdict = pacer.judge({World::poolClient, 0, true, 256}, true);
    if (verdict.kind == alsa::Verdict::go) {
      world.pool.put(1 + 256 / 28 + 1);
      continue;
    }
    ASSERT_EQ(verdict.kind, alsa::Verdict::wait);
    if (verdict.lookAgainAt > until) break;
    ++waits;
    world.waitUntil(verdict.lookAgainAt);
  }
  EXPECT_LT(waits, 600) << "a full pool was looked at too often";
  world.pool.readRate = 2000;
  sendSysEx(pacer, world, World::poolClient, 16 * 1024);
  EXPECT_EQ(world.pool.overflowed, 0);
  EXPECT_GE(world.pool.leastFree, 1) << "no cell was left for the kernel's notice";
}

TEST(Pacer, ARawPortDrainingAtWireSpeedLosesNothingAndIsNeverGivenUpOn) {
  World world;
  alsa::Pacer pacer(world);
  world.forgetOnWait = &pacer;
  sendSysEx(pacer, world, World::portClient, 64 * 1024);
  EXPECT_EQ(world.port.overflowed, 0);
  EXPECT_FALSE(lastByteGoesAlone(pacer, world));
  // It took as long as the wire needs for what did not fit at once, no more.
  EXPECT_GE(world.elapsed(), wireTime(64 * 1024 - 4096));
  EXPECT_LT(world.elapsed(), wireTime(64 * 1024 - 4096) + 500ms);
}

TEST(Pacer, AStalledRawPortIsWaitedForAndLosesNothing) {
  World world;
  world.port.stalls = {{0s, 5s}};
  alsa::Pacer pacer(world);
  sendSysEx(pacer, world, World::portClient, 16 * 1024);
  EXPECT_GE(world.elapsed(), 5s);
  EXPECT_EQ(world.port.overflowed, 0);
}

TEST(Pacer, ADriverThatTakesOnlyWhenWrittenToLosesNothingUpToExit) {
  World world;
  world.port.driver = RawPort::takesOnWrite;
  alsa::Pacer pacer(world);
  sendSysEx(pacer, world, World::portClient, 64 * 1024);
  EXPECT_TRUE(lastByteGoesAlone(pacer, world));
  awaitWire(pacer, world);
  EXPECT_EQ(world.port.overflowed, 0);
  EXPECT_EQ(world.port.unsent(), 0) << "bytes still held when the port closes are lost";
  EXPECT_EQ(world.port.taken, 64 * 1024 + 2) << "the SysEx and the two bytes that showed the judgement";
}

// A USB interface whose synth stalls on a bulk dump and resumes just after a
// wake-up byte looks, once, like a driver that takes bytes only when written
// to.
TEST(Pacer, APortThatStallsOnceAndDrainsByItselfIsNotJudgedToTakeOnlyOnWrite) {
  World world;
  world.port.stalls = {{1s, 2s}};
  world.port.stallEndsAtAWrite = true;
  alsa::Pacer pacer(world);
  sendSysEx(pacer, world, World::portClient, 4 * 1024 + 3200);
  ASSERT_LT(world.port.stalls[0].second, 2s) << "no wake-up byte went during the stall";
  sendSysEx(pacer, world, World::portClient, 16 * 1024);
  EXPECT_FALSE(lastByteGoesAlone(pacer, world));
  world.pass(2s);
  const Clock::duration before = world.elapsed();
  for (int note = 0; note < 10; ++note) send(pacer, world, World::portClient, false, 0);
  EXPECT_EQ(world.elapsed(), before) << "a chord waited";
}

// The driver is full after a large SysEx: a note can go only as its wire
// makes room, or it stays in the buffer until a next write that may never
// come. Each note waits for its own three bytes, not for a margin more; once
// the wire has caught up, notes go at once.
TEST(Pacer, NotesAfterALargeSysExWaitOnlyForTheirOwnWireTime) {
  World world;
  world.port.driver = RawPort::takesOnWrite;
  world.port.driverSize = 4096;
  alsa::Pacer pacer(world);
  sendSysEx(pacer, world, World::portClient, 16 * 1024);
  ASSERT_TRUE(lastByteGoesAlone(pacer, world));
  send(pacer, world, World::portClient, false, 0);
  Clock::duration before = world.elapsed();
  for (int note = 1; note < 10; ++note) send(pacer, world, World::portClient, false, 0);
  EXPECT_LE(world.elapsed() - before, wireTime(9 * 3) + 1ms) << "each note of a chord waited more than its bytes";
  EXPECT_EQ(world.port.held, 0) << "a note was left for a next write";
  world.pass(3s);
  before = world.elapsed();
  for (int note = 0; note < 10; ++note) send(pacer, world, World::portClient, false, 0);
  EXPECT_EQ(world.elapsed(), before) << "notes waited on a wire that had caught up";
  awaitWire(pacer, world);
  EXPECT_EQ(world.port.unsent(), 0);
  EXPECT_EQ(world.port.overflowed, 0);
}

TEST(Pacer, TheExitWaitLastsUntilTheBridgesBytesHaveLeftTheBuffer) {
  World world;
  world.port.rate = wireRate / 2;
  alsa::Pacer pacer(world);
  sendSysEx(pacer, world, World::portClient, 4000);
  ASSERT_GT(world.port.held, 0);
  awaitWire(pacer, world);
  EXPECT_EQ(world.port.held, 0) << "the port closed with the bridge's bytes still in it";
}

TEST(Pacer, TheExitWaitEndsWithTheBridgesOwnBytesWhileAnotherProgramWrites) {
  World world;
  world.port.otherWriter = 2 * wireRate;
  alsa::Pacer pacer(world);
  sendSysEx(pacer, world, World::portClient, 1024);
  const Clock::duration before = world.elapsed();
  ASSERT_NO_THROW(awaitWire(pacer, world));
  EXPECT_LT(world.elapsed() - before, 3s) << "the exit waited on another program's bytes";
}

// Midi Through feeding two raw ports: each event goes to both, so each is
// booked with what was sent, the least either had room for.
TEST(Pacer, APortThatPassesEventsOnToTwoRawPortsOverflowsNeither) {
  World world;
  world.second.rate = wireRate / 3;
  alsa::Pacer pacer(world);
  sendSysEx(pacer, world, World::throughClient, 16 * 1024);
  EXPECT_EQ(world.port.overflowed, 0);
  EXPECT_EQ(world.second.overflowed, 0);
  EXPECT_FALSE(lastByteGoesAlone(pacer, world)) << "bytes booked but never sent looked like progress";
  const Clock::duration before = world.elapsed();
  awaitWire(pacer, world);
  EXPECT_EQ(world.second.held, 0);
  EXPECT_LT(world.elapsed() - before, wireTime(4096, wireRate / 3) + 1s);
}

TEST(Pacer, AWireSlowerThanMidiRateIsGivenTimeAtExitForWhatItsDriverTookAtOnce) {
  struct Case {
    double rate;
    long bytes;
  };
  // A UART driver polled by a timer takes everything into its own buffer at
  // once and puts it out slower than MIDI's rate; closing the port loses
  // what it still holds.
  for (const Case c : {Case{wireRate * 0.7, 16 * 1024}, Case{wireRate * 0.7, 64 * 1024}, Case{wireRate, 3}}) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes at " << c.rate << " bytes a second");
    World world;
    world.port.driver = RawPort::takesOnWrite;
    world.port.rate = c.rate;
    alsa::Pacer pacer(world);
    if (c.bytes == 3) send(pacer, world, World::portClient, false, 0);
    else sendSysEx(pacer, world, World::portClient, static_cast<std::size_t>(c.bytes));
    awaitWire(pacer, world);
    EXPECT_EQ(world.port.unsent(), 0);
    EXPECT_LT(world.elapsed(), wireTime(static_cast<double>(c.bytes), c.rate) * 2 + 100ms);
  }
}


// A port whose driver passes bytes on far faster than MIDI's wire (USB) takes
// more than any driver holds in a fraction of the time MIDI would need: the
// exit waits for what it could still hold at the pace it was seen to keep,
// not for everything at MIDI's pace. A driver that holds that much and puts
// it out at MIDI's pace is still waited for to its last byte.
TEST(Pacer, AnExitAfterMoreThanADriverHoldsWaitsOnlyForWhatItCanStillHold) {
  struct Case {
    RawPort::Driver driver;
    double rate;
    long driverSize;
  };
  for (const Case c : {Case{RawPort::drainsByItself, 1e6, 0}, Case{RawPort::takesOnWrite, wireRate, 64 * 1024}}) {
    SCOPED_TRACE(testing::Message() << (c.driver == RawPort::takesOnWrite ? "a driver holding 64 KiB" : "a fast driver")
                                    << " at " << c.rate << " bytes a second");
    World world;
    world.port.driver = c.driver;
    world.port.rate = c.rate;
    world.port.driverSize = c.driverSize;
    alsa::Pacer pacer(world);
    sendSysEx(pacer, world, World::portClient, 100'003);
    const Clock::duration sent = world.elapsed();
    awaitWire(pacer, world);
    EXPECT_EQ(world.port.overflowed, 0);
    EXPECT_EQ(world.port.unsent(), 0) << "bytes still held when the port closes are lost";
    if (c.driver == RawPort::drainsByItself) {
      EXPECT_LT(sent, 1s) << "the sending itself was slow";
      EXPECT_LT(world.elapsed() - sent, 1s) << "the exit waited for the bytes at MIDI's pace";
    }
  }
}

// Whether a driver still holds what it took when the port closes shows in
// what it leaves in the buffer at a write. One whose transport takes by
// itself, faster than MIDI's wire, leaves some and takes it soon after: the
// exit waits only for what that pace needs. One that takes everything at the
// write into a 32 KiB buffer of its own and puts it out at MIDI's pace leaves
// bytes only once that buffer is full, and takes them as its wire makes
// room: the exit waits until it has put out all of it.
TEST(Pacer, TheExitWaitsOnlyForWhatAWireSeenFasterThanMidiNeeds) {
  struct Case {
    RawPort::Driver driver;
    double rate;
    long bytes;  // a SysEx's, or 0 for 1,000 notes
  };
  const Case cases[] = {
      {RawPort::drainsByItself, 1e6, 16 * 1024}, {RawPort::drainsByItself, 1e6, 100'003},
      {RawPort::drainsByItself, 1e6, 0},         {RawPort::takesOnWrite, wireRate, 16 * 1024},
      {RawPort::takesOnWrite, wireRate, 64 * 1024}, {RawPort::takesOnWrite, wireRate, 0},
  };
  for (const Case c : cases) {
    const bool fast = c.driver == RawPort::drainsByItself;
    SCOPED_TRACE(testing::Message() << (fast ? "a driver that takes by itself" : "a driver holding 32 KiB") << ", "
                                    << (c.bytes > 0 ? std::to_string(c.bytes) + " bytes" : "1,000 notes"));
    World world;
    world.port.driver = c.driver;
    world.port.rate = c.rate;
    alsa::Pacer pacer(world);
    // The service tells the pacer of each write of its output buffer; here
    // every event is written by itself.
    if (c.bytes == 0) {
      for (int note = 0; note < 1000; ++note) {
        send(pacer, world, World::portClient, false, 0);
        pacer.written();
      }
    } else {
      for (long sent = 0; sent < c.bytes; sent += 256) {
        send(pacer, world, World::portClient, true, static_cast<std::size_t>(std::min(256L, c.bytes - sent)));
        pacer.written();
      }
    }
    const Clock::duration sent = world.elapsed();
    const double unsentAtEnd = world.port.unsent();
    awaitWire(pacer, world);
    EXPECT_EQ(world.port.overflowed, 0);
    EXPECT_EQ(world.port.unsent(), 0) << "bytes still held when the port closes are lost";
    if (fast) EXPECT_LT(world.elapsed() - sent, 50ms) << "the exit waited for the bytes at MIDI's pace";
    else EXPECT_GE(world.elapsed() - sent, wireTime(unsentAtEnd));
  }
}

// Channel messages faster than the wire fill a driver that takes only when
// written to, and then its port's buffer: a message whole wakes it, as a
// byte of a SysEx would, and the rest go at its wire's pace. None is left in
// the buffer when the port closes.
TEST(Pacer, NotesBeyondWhatADriverThatTakesOnWriteHoldsGoAtItsWiresPace) {
  World world;
  world.port.driver = RawPort::takesOnWrite;
  alsa::Pacer pacer(world);
  const long notes = 20'000;
  for (long note = 0; note < notes; ++note) send(pacer, world, World::portClient, false, 0);
  EXPECT_TRUE(lastByteGoesAlone(pacer, world));
  EXPECT_LT(world.elapsed(), wireTime(static_cast<double>(notes * 3 - world.port.driverSize - world.port.size)) + 2s)
      << "the notes waited for more than their wire";
  awaitWire(pacer, world);
  EXPECT_EQ(world.port.overflowed, 0);
  EXPECT_EQ(world.port.unsent(), 0) << "notes still held when the port closes are lost";
}

}  // namespace
