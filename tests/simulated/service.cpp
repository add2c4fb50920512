// The MIDI service simulated in memory: the recorder the tests assert
// against (simulated.h). The executable built with it is set up by
// environment.cpp.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <span>

#include "midi/framer.h"
#include "simulated/simulated.h"

namespace {

struct Destination {
  MIDIEndpointRef endpoint;
  std::string displayName;
  std::string name;
};

// What the service holds beside its counters. Made on first use, so that
// what runs before main (environment.cpp) finds it made, and never destroyed,
// since exit may come from the reader while the main thread delivers.
struct State {
  std::mutex lock;
  std::condition_variable posted;
  std::condition_variable delivered;
  std::deque<std::int32_t> postedIDs;
  // Notifications posted and delivered since the process started.
  std::uint64_t postedTotal = 0;
  std::uint64_t deliveredTotal = 0;
  std::vector<Destination> offered;
  std::vector<std::string> callLog;
  std::vector<simulated::Handed> handedLog;
  std::vector<simulated::Command> commandLog;
  std::vector<std::string> violationLog;
  // The command whose pieces have come and whose end has not.
  std::optional<simulated::Command> open;
  // The last piece handed on said its run goes on in the next.
  bool runGoesOn = false;
  std::function<void(const std::string&)> hook;
  std::function<void(const simulated::Command&)> commandSink;
  simulated::StartUpStep failing = simulated::StartUpStep::none;
};

State& state() {
  static State& made = *new State;
  return made;
}

std::atomic<midi::NotificationHandler> handler = nullptr;
MIDIEndpointRef nextEndpoint = 1;
// Benchmarks and the executable make millions of calls; tests keep records.
std::atomic<bool> keepingRecords = true;
// Whether what the sender hands on is wanted at all: records kept or a sink
// set.
std::atomic<bool> sendsWanted = true;

std::atomic<std::size_t> callTotal = 0;
// Whether any call needs more than counting: records kept or a hook set.
std::atomic<bool> watched = true;

void record(const char* operation) {
  // Only the reader calls the service, so a plain load and store will do,
  // and spare the executable a locked instruction per call.
  callTotal.store(callTotal.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (!watched.load(std::memory_order_relaxed)) return;
  State& sim = state();
  std::function<void(const std::string&)> current;
  {
    std::lock_guard guard(sim.lock);
    if (keepingRecords) sim.callLog.emplace_back(operation);
    if (sim.hook) current = sim.hook;
  }
  if (current) current(operation);
}

}  // namespace

namespace simulated {

void reset() {
  State& sim = state();
  std::lock_guard guard(sim.lock);
  sim.offered.clear();
  sim.callLog.clear();
  sim.handedLog.clear();
  sim.commandLog.clear();
  sim.violationLog.clear();
  sim.open.reset();
  sim.runGoesOn = false;
  sim.hook = nullptr;
  watched = keepingRecords.load();
  sim.postedTotal -= sim.postedIDs.size();
  sim.postedIDs.clear();
  sim.failing = StartUpStep::none;
}

MIDIEndpointRef addDestination(std::string displayName, std::string name) {
  State& sim = state();
  std::lock_guard guard(sim.lock);
  sim.offered.push_back({nextEndpoint, std::move(displayName), std::move(name)});
  return nextEndpoint++;
}

void removeDestination(MIDIEndpointRef endpoint) {
  State& sim = state();
  std::lock_guard guard(sim.lock);
  std::erase_if(sim.offered, [&](const Destination& d) { return d.endpoint == endpoint; });
}

void failAt(StartUpStep step) {
  State& sim = state();
  std::lock_guard guard(sim.lock);
  sim.failing = step;
}

void notify(std::int32_t messageID) {
  handler.load()(midi::Notification{messageID, sizeof(midi::Notification)});
}

void postNotification(std::int32_t messageID) {
  State& sim = state();
  {
    std::lock_guard guard(sim.lock);
    sim.postedIDs.push_back(messageID);
    ++sim.postedTotal;
  }
  sim.posted.notify_one();
}

void waitForDeliveries() {
  State& sim = state();
  std::unique_lock guard(sim.lock);
  const std::uint64_t target = sim.postedTotal;
  sim.delivered.wait(guard, [&] { return sim.deliveredTotal >= target; });
}

std::size_t callCount() { return callTotal; }

void keepRecords(bool keep) {
  State& sim = state();
  std::lock_guard guard(sim.lock);
  keepingRecords = keep;
  watched = keep || sim.hook;
  sendsWanted = keep || sim.commandSink;
}

std::vector<std::string> calls() {
  State& sim = state();
  std::lock_guard guard(sim.lock);
  return sim.callLog;
}

std::vector<Handed> handed() {
  State& sim = state();
  std::lock_guard guard(sim.lock);
  return sim.handedLog;
}

std::vector<Command> commands() {
  State& sim = state();
  std::lock_guard guard(sim.lock);
  return sim.commandLog;
}

std::vector<std::string> violations() {
  State& sim = state();
  std::lock_guard guard(sim.lock);
  return sim.violationLog;
}

void onServiceCall(std::function<void(const std::string&)> newHook) {
  State& sim = state();
  std::lock_guard guard(sim.lock);
  sim.hook = std::move(newHook);
  watched = keepingRecords.load() || static_cast<bool>(sim.hook);
}

void onCommand(std::function<void(const Command&)> sink) {
  State& sim = state();
  std::lock_guard guard(sim.lock);
  sim.commandSink = std::move(sink);
  sendsWanted = keepingRecords.load() || static_cast<bool>(sim.commandSink);
}

}  // namespace simulated

namespace midi {

int clientCreate(const char*, NotificationHandler notificationHandler, MIDIClientRef* client) {
  record("clientCreate");
  handler = notificationHandler;
  State& sim = state();
  std::lock_guard guard(sim.lock);
  if (sim.failing == simulated::StartUpStep::clientCreate) return -1;
  *client = 1;
  return 0;
}

int outputPortCreate(MIDIClientRef, const char*, MIDIPortRef* port) {
  record("outputPortCreate");
  State& sim = state();
  std::lock_guard guard(sim.lock);
  if (sim.failing == simulated::StartUpStep::outputPortCreate) return -1;
  *port = 2;
  return 0;
}

std::size_t destinationCount() {
  record("destinationCount");
  State& sim = state();
  std::lock_guard guard(sim.lock);
  return sim.offered.size();
}

MIDIEndpointRef destinationAt(std::size_t index) {
  record("destinationAt");
  State& sim = state();
  std::lock_guard guard(sim.lock);
  return index < sim.offered.size() ? sim.offered[index].endpoint : 0;
}

std::string stringProperty(MIDIEndpointRef endpoint, Property property) {
  record(property == Property::displayName ? "displayName" : "name");
  State& sim = state();
  std::lock_guard guard(sim.lock);
  for (const Destination& d : sim.offered)
    if (d.endpoint == endpoint) return property == Property::displayName ? d.displayName : d.name;
  return {};
}

// As the other services but CoreMIDI do.
const CutShort cutShort = CutShort::asItCame;

}  // namespace midi

namespace {

using Kind = simulated::Handed::Kind;

std::string describe(Kind kind, std::span<const std::uint8_t> bytes) {
  std::string text = kind == Kind::message ? "message" : kind == Kind::passThrough ? "pass-through" : "end";
  char hex[4];
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) {
    std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
    text += hex;
  }
  return text + (bytes.size() > 8 ? " ... (" + std::to_string(bytes.size()) + " bytes)" : "");
}

// What breaks the rules of service.h in one piece on its own.
const char* wrongPiece(Kind kind, std::span<const std::uint8_t> bytes) {
  if (kind == Kind::message) {
    if (bytes.empty() || bytes.size() > 3) return "a message of 1 to 3 bytes";
    const int wanted = midi::dataBytesAfter(bytes[0]);
    if (wanted < 0) return "a message that begins with its status";
    if (bytes.size() != 1 + static_cast<std::size_t>(wanted)) return "a message as long as its status says";
    for (std::size_t i = 1; i < bytes.size(); ++i)
      if (bytes[i] & 0x80) return "data bytes after a message's status";
  } else if (kind == Kind::passThrough && (bytes.empty() || bytes.size() > midi::maxPieceBytes)) {
    return "a piece passed through of 1 to maxPieceBytes";
  }
  return nullptr;
}

// Called only when sends are wanted (sendsWanted): the callers ask first, so
// that a benchmark's piece costs a load and no call.
void take(Kind kind, MIDIPortRef port, MIDIEndpointRef destination, std::span<const std::uint8_t> bytes,
          midi::RunPlace place = {}) {
  State& sim = state();
  std::lock_guard guard(sim.lock);
  const auto violated = [&](const std::string& expected) {
    sim.violationLog.push_back("expected " + expected + ", got " + describe(kind, bytes) + " to " +
                               std::to_string(destination));
  };
  if (const char* wrong = wrongPiece(kind, bytes)) violated(wrong);
  if (place.goesOn != sim.runGoesOn)
    violated(place.goesOn ? "a piece going on a run only after one that leaves it open"
                          : "the piece after one that leaves its run open going on that run");
  if (place.more && bytes.size() != midi::maxPieceBytes) violated("a run left open only by a piece of maxPieceBytes");
  sim.runGoesOn = place.more;
  if (keepingRecords) sim.handedLog.push_back({kind, port, destination, {bytes.begin(), bytes.end()}, place});
  if (sim.open && (sim.open->port != port || sim.open->destination != destination))
    violated(kind == Kind::endCommand ? "the end to where the command's pieces went"
                                      : "the command's end before pieces to another place");
  if (kind == Kind::endCommand) {
    if (!sim.open) {
      violated("pieces before the command's end");
      return;
    }
    if (sim.commandSink) sim.commandSink(*sim.open);
    if (keepingRecords) sim.commandLog.push_back(std::move(*sim.open));
    sim.open.reset();
    return;
  }
  if (!sim.open) sim.open = simulated::Command{port, destination, {}, 0};
  sim.open->bytes.insert(sim.open->bytes.end(), bytes.begin(), bytes.end());
  ++sim.open->pieces;
}

}  // namespace

namespace midi {

void sendMessage(MIDIPortRef port, MIDIEndpointRef destination, std::span<const std::uint8_t> message) {
  record("sendMessage");
  if (sendsWanted.load(std::memory_order_relaxed)) take(Kind::message, port, destination, message);
}

void sendPassThrough(MIDIPortRef port, MIDIEndpointRef destination, std::span<const std::uint8_t> bytes,
                     RunPlace place) {
  record("sendPassThrough");
  if (sendsWanted.load(std::memory_order_relaxed)) take(Kind::passThrough, port, destination, bytes, place);
}

void endCommand(MIDIPortRef port, MIDIEndpointRef destination) {
  record("endCommand");
  if (sendsWanted.load(std::memory_order_relaxed)) take(Kind::endCommand, port, destination, {});
}

// Every piece is handed on at once.
void flushSends() { record("flushSends"); }

void runMainLoop() {
  State& sim = state();
  for (;;) {
    std::unique_lock guard(sim.lock);
    sim.posted.wait(guard, [&] { return !sim.postedIDs.empty(); });
    const std::int32_t id = sim.postedIDs.front();
    sim.postedIDs.pop_front();
    guard.unlock();
    simulated::notify(id);
    guard.lock();
    ++sim.deliveredTotal;
    sim.delivered.notify_all();
  }
}

}  // namespace midi
