// The MIDI service simulated in memory: the recorder the tests assert
// against (simulated.h). The executable built with it is set up by
// environment.cpp.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "midi/packet_list.h"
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
  std::vector<simulated::Send> sendLog;
  std::function<void(const std::string&)> hook;
  std::function<void(const simulated::Send&)> sendSink;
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
// Whether a send is wanted at all: records kept or a sink set.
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
  sim.sendLog.clear();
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
  sendsWanted = keep || sim.sendSink;
}

std::vector<std::string> calls() {
  State& sim = state();
  std::lock_guard guard(sim.lock);
  return sim.callLog;
}

std::vector<Send> sends() {
  State& sim = state();
  std::lock_guard guard(sim.lock);
  return sim.sendLog;
}

void onServiceCall(std::function<void(const std::string&)> newHook) {
  State& sim = state();
  std::lock_guard guard(sim.lock);
  sim.hook = std::move(newHook);
  watched = keepingRecords.load() || static_cast<bool>(sim.hook);
}

void onSend(std::function<void(const Send&)> sink) {
  State& sim = state();
  std::lock_guard guard(sim.lock);
  sim.sendSink = std::move(sink);
  sendsWanted = keepingRecords.load() || static_cast<bool>(sim.sendSink);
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

void sendPacketList(MIDIPortRef port, MIDIEndpointRef destination, const PacketList* list) {
  record("sendPacketList");
  if (!sendsWanted.load(std::memory_order_relaxed)) return;
  simulated::Send send{port, destination, {}};
  layout::forEach(list, [&](std::uint64_t timeStamp, std::span<const std::uint8_t> data) {
    send.packets.push_back({timeStamp, {data.begin(), data.end()}});
  });
  State& sim = state();
  std::lock_guard guard(sim.lock);
  if (sim.sendSink) sim.sendSink(send);
  if (keepingRecords) sim.sendLog.push_back(std::move(send));
}

// Every send is handed on at once.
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
