// MIDI service simulated in memory, for tests. When VELLODAR_SIM_DESTINATIONS
// is set (one "display name<TAB>name" per line), as for the executable built
// with this service, it offers those destinations, fails start-up when
// VELLODAR_SIM_FAIL is "client" or "port", writes each send to the file
// VELLODAR_SIM_SENDS names, and keeps no records in memory.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>

#include "midi/packet_list.h"
#include "simulated/simulated.h"

namespace {

struct Destination {
  MIDIEndpointRef endpoint;
  std::string displayName;
  std::string name;
};

std::mutex& simLock = *new std::mutex;
std::condition_variable& posted = *new std::condition_variable;
std::condition_variable& delivered = *new std::condition_variable;
std::deque<std::int32_t>& postedIDs = *new std::deque<std::int32_t>;
// Notifications posted and delivered since the process started, under simLock.
std::uint64_t postedTotal = 0;
std::uint64_t deliveredTotal = 0;
std::vector<Destination>& offered = *new std::vector<Destination>;
std::vector<std::string>& callLog = *new std::vector<std::string>;
std::vector<simulated::Send>& sendLog = *new std::vector<simulated::Send>;
std::function<void(const std::string&)>& hook = *new std::function<void(const std::string&)>;
std::atomic<midi::NotificationHandler> handler = nullptr;
MIDIEndpointRef nextEndpoint = 1;
bool clientFails = false;
bool portFails = false;
// The executable runs for millions of commands; only tests keep the records.
std::atomic<bool> keepingRecords = true;
std::FILE* sendFile = nullptr;

std::atomic<std::size_t> callTotal = 0;
// Whether any call needs more than counting: records kept or a hook set.
std::atomic<bool> watched = true;

void record(const char* operation) {
  // Only the reader calls the service, so a plain load and store will do,
  // and spare the executable a locked instruction per call.
  callTotal.store(callTotal.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (!watched.load(std::memory_order_relaxed)) return;
  std::function<void(const std::string&)> current;
  {
    std::lock_guard guard(simLock);
    if (keepingRecords) callLog.emplace_back(operation);
    if (hook) current = hook;
  }
  if (current) current(operation);
}

void configureFromEnvironment() {
  keepingRecords = false;
  watched = false;
  if (const char* fail = std::getenv("VELLODAR_SIM_FAIL")) {
    clientFails = std::string_view(fail) == "client";
    portFails = std::string_view(fail) == "port";
  }
  if (const char* path = std::getenv("VELLODAR_SIM_SENDS")) sendFile = std::fopen(path, "wb");
  const char* list = std::getenv("VELLODAR_SIM_DESTINATIONS");
  for (std::string_view rest = list ? list : ""; !rest.empty();) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const std::size_t tab = line.find('\t');
    simulated::addDestination(std::string(line.substr(0, tab)),
                              tab == std::string_view::npos ? "" : std::string(line.substr(tab + 1)));
  }
}

void writeSend(const simulated::Send& send) {
  std::fprintf(sendFile, "%u", send.destination);
  for (const auto& packet : send.packets)
    for (std::uint8_t byte : packet.data) std::fprintf(sendFile, " %02X", byte);
  std::fputc('\n', sendFile);
  std::fflush(sendFile);
}

}  // namespace

namespace simulated {

void reset() {
  std::lock_guard guard(simLock);
  offered.clear();
  callLog.clear();
  sendLog.clear();
  hook = nullptr;
  watched = keepingRecords.load();
  postedTotal -= postedIDs.size();
  postedIDs.clear();
  clientFails = portFails = false;
}

MIDIEndpointRef addDestination(std::string displayName, std::string name) {
  std::lock_guard guard(simLock);
  offered.push_back({nextEndpoint, std::move(displayName), std::move(name)});
  return nextEndpoint++;
}

void removeDestination(MIDIEndpointRef endpoint) {
  std::lock_guard guard(simLock);
  std::erase_if(offered, [&](const Destination& d) { return d.endpoint == endpoint; });
}

void notify(std::int32_t messageID) {
  handler.load()(midi::Notification{messageID, sizeof(midi::Notification)});
}

void postNotification(std::int32_t messageID) {
  {
    std::lock_guard guard(simLock);
    postedIDs.push_back(messageID);
    ++postedTotal;
  }
  posted.notify_one();
}

void waitForDeliveries() {
  std::unique_lock guard(simLock);
  const std::uint64_t target = postedTotal;
  delivered.wait(guard, [&] { return deliveredTotal >= target; });
}

std::size_t callCount() { return callTotal; }

void keepRecords(bool keep) {
  std::lock_guard guard(simLock);
  keepingRecords = keep;
  watched = keep || hook;
}

std::vector<std::string> calls() {
  std::lock_guard guard(simLock);
  return callLog;
}

std::vector<Send> sends() {
  std::lock_guard guard(simLock);
  return sendLog;
}

void onServiceCall(std::function<void(const std::string&)> newHook) {
  std::lock_guard guard(simLock);
  hook = std::move(newHook);
  watched = keepingRecords.load() || static_cast<bool>(hook);
}

}  // namespace simulated

namespace midi {

int clientCreate(const char*, NotificationHandler notificationHandler, MIDIClientRef* client) {
  static const bool configured = [] {
    if (std::getenv("VELLODAR_SIM_DESTINATIONS")) configureFromEnvironment();
    return true;
  }();
  (void)configured;
  record("clientCreate");
  handler = notificationHandler;
  if (clientFails) return -1;
  *client = 1;
  return 0;
}

int outputPortCreate(MIDIClientRef, const char*, MIDIPortRef* port) {
  record("outputPortCreate");
  if (portFails) return -1;
  *port = 2;
  return 0;
}

std::size_t destinationCount() {
  record("destinationCount");
  std::lock_guard guard(simLock);
  return offered.size();
}

MIDIEndpointRef destinationAt(std::size_t index) {
  record("destinationAt");
  std::lock_guard guard(simLock);
  return index < offered.size() ? offered[index].endpoint : 0;
}

std::string stringProperty(MIDIEndpointRef endpoint, Property property) {
  record(property == Property::displayName ? "displayName" : "name");
  std::lock_guard guard(simLock);
  for (const Destination& d : offered)
    if (d.endpoint == endpoint) return property == Property::displayName ? d.displayName : d.name;
  return {};
}

void sendPacketList(MIDIPortRef port, MIDIEndpointRef destination, const PacketList* list) {
  record("sendPacketList");
  if (!keepingRecords && !sendFile) return;
  simulated::Send send{port, destination, {}};
  layout::forEach(list, [&](std::uint64_t timeStamp, std::span<const std::uint8_t> data) {
    send.packets.push_back({timeStamp, {data.begin(), data.end()}});
  });
  std::lock_guard guard(simLock);
  if (sendFile) writeSend(send);
  if (keepingRecords) sendLog.push_back(std::move(send));
}

// Every send is handed on at once.
void flushSends() { record("flushSends"); }

void runMainLoop() {
  for (;;) {
    std::unique_lock guard(simLock);
    posted.wait(guard, [] { return !postedIDs.empty(); });
    const std::int32_t id = postedIDs.front();
    postedIDs.pop_front();
    guard.unlock();
    simulated::notify(id);
    guard.lock();
    ++deliveredTotal;
    delivered.notify_all();
  }
}

}  // namespace midi
