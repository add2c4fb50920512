// MIDI service on Windows' WinMM: the destinations are the MIDI output
// devices, in device-number order.
#include <windows.h>
#include <mmsystem.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "midi/service.h"
#include "midi/winmm/cfgmgr.h"
#include "midi/winmm/devices.h"
#include "midi/winmm/main_loop.h"
#include "midi/winmm/outputs.h"

namespace {

midi::NotificationHandler handler = nullptr;

// The objects below are never destroyed: the reader may exit while the main
// loop uses them.

// The devices as the latest destinationCount listed them; only the thread
// that resolves names, under the resolver's lock, reads and writes it.
std::vector<winmm::Listed>& listed = *new std::vector<winmm::Listed>;

// What wakes the main loop: a setup change posted from Windows' notification
// thread, or a device opened, which brings its idle time forward.
std::mutex& loopLock = *new std::mutex;
std::condition_variable& loopWake = *new std::condition_variable;
bool changePosted = false;
bool wakePosted = false;

// Whether Windows tells us of devices that come and go. Where it cannot, the
// main loop compares the device list with the last one every pollPeriod.
bool notified = false;
constexpr winmm::Clock::duration pollPeriod = std::chrono::seconds(1);
std::vector<MIDIEndpointRef>& lastPolled = *new std::vector<MIDIEndpointRef>;
winmm::Clock::time_point nextPoll{};

void post(bool change) {
  {
    std::lock_guard guard(loopLock);
    (change ? changePosted : wakePosted) = true;
  }
  loopWake.notify_one();
}

// Any device interface that arrives or leaves may be a MIDI device's; the
// cost of one that is not is a name resolved afresh.
DWORD CALLBACK onDeviceInterface(HCMNOTIFICATION, PVOID, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA, DWORD) {
  if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL || action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL)
    post(true);
  return ERROR_SUCCESS;
}

bool watchDevices() {
  const winmm::RegisterNotification registerNotification = winmm::configManager().registerNotification;
  if (registerNotification == nullptr) return false;
  CM_NOTIFY_FILTER filter{};
  filter.cbSize = sizeof filter;
  filter.Flags = CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES;
  filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
  HCMNOTIFICATION registration = nullptr;
  return registerNotification(&filter, nullptr, onDeviceInterface, &registration) == CR_SUCCESS;
}

std::vector<MIDIEndpointRef> endpointsNow() {
  std::vector<MIDIEndpointRef> endpoints;
  for (const winmm::Listed& device : winmm::listDevices()) endpoints.push_back(device.endpoint);
  return endpoints;
}

bool polledChange(winmm::Clock::time_point now) {
  if (notified || now < nextPoll) return false;
  nextPoll = now + pollPeriod;
  std::vector<MIDIEndpointRef> endpoints = endpointsNow();
  const bool changed = endpoints != lastPolled;
  lastPolled = std::move(endpoints);
  return changed;
}

}  // namespace

namespace winmm {

Clock::time_point turnMainLoop(Clock::time_point now) {
  bool change;
  {
    std::lock_guard guard(loopLock);
    change = changePosted;
    changePosted = wakePosted = false;
  }
  if (polledChange(now) || change) {
    // A handle kept across a change may be to a device that has gone and
    // come back: the next message opens it afresh, after the identity check.
    closeAll();
    handler(midi::Notification{midi::setupChanged, sizeof(midi::Notification)});
  }
  const Clock::time_point next = closeIdle(now);
  return notified ? next : std::min(next, nextPoll);
}

}  // namespace winmm

namespace midi {

// WinMM has no client to create: it is unusable only when no MIDI driver is
// loaded at all, which device 0 tells apart from there being no device.
int clientCreate(const char*, NotificationHandler notificationHandler, MIDIClientRef* client) {
  MIDIOUTCAPSW caps;
  if (midiOutGetNumDevs() == 0 && midiOutGetDevCapsW(0, &caps, sizeof caps) == MMSYSERR_NODRIVER)
    return MMSYSERR_NODRIVER;
  handler = notificationHandler;
  // Exit comes from the reader once input ends: every send has then ended,
  // and closing hands each device back rather than leaving it to Windows.
  static const bool closesAtExit = std::atexit(winmm::closeAll) == 0;
  (void)closesAtExit;
  notified = watchDevices();
  if (!notified) lastPolled = endpointsNow();
  *client = 1;
  return 0;
}

// Nor a port: messages go to each device directly.
int outputPortCreate(MIDIClientRef, const char*, MIDIPortRef* port) {
  *port = 1;
  return 0;
}

std::size_t destinationCount() {
  listed = winmm::listDevices();
  return listed.size();
}

MIDIEndpointRef destinationAt(std::size_t index) { return index < listed.size() ? listed[index].endpoint : 0; }

std::string stringProperty(MIDIEndpointRef endpoint, Property property) {
  for (const winmm::Listed& device : listed)
    if (device.endpoint == endpoint) return property == Property::displayName ? device.displayName : device.name;
  return winmm::lastKnownName(endpoint);
}

void sendPacketList(MIDIPortRef, MIDIEndpointRef destination, const PacketList* list) {
  if (winmm::sendList(destination, list)) post(false);
}

// Every message has reached its driver by the time sendPacketList returns.
void flushSends() {}

void runMainLoop() {
  for (;;) {
    const winmm::Clock::time_point now = winmm::Clock::now();
    // Far-off deadlines are cut short: waiting on one overflows some clocks.
    const winmm::Clock::time_point next = std::min(winmm::turnMainLoop(now), now + std::chrono::hours(1));
    std::unique_lock guard(loopLock);
    loopWake.wait_until(guard, next, [] { return changePosted || wakePosted; });
  }
}

}  // namespace midi
