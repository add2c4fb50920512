// Device notifications and the device list compared over time.
#include "midi/winmm/watch.h"

#include <windows.h>

#include <atomic>
#include <utility>
#include <vector>

#include "midi/winmm/cfgmgr.h"
#include "midi/winmm/devices.h"

namespace {

using winmm::Clock;

// The device interface classes WinMM's MIDI devices come under: kernel
// streaming audio devices (KSCATEGORY_AUDIO: USB and PCI MIDI, the GS
// Wavetable Synth's audio device) and MIDI ports as Windows 10 lists them
// (DEVINTERFACE_MIDI_OUTPUT).
const GUID midiClasses[] = {
    {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}},
    {0x6DC23320, 0xAB33, 0x4CE4, {0x80, 0xD4, 0xBB, 0xB3, 0xEB, 0xBF, 0x28, 0x14}},
};

// A notification may come before WinMM lists its device: the list is
// compared every lookPeriod for settleTime after one. Without notifications
// it is compared every lookPeriod for good.
constexpr Clock::duration lookPeriod = std::chrono::seconds(1);
constexpr Clock::duration settleTime = std::chrono::seconds(5);

void (*wakeLoop)() = nullptr;
std::atomic<bool> notice{false};
bool notified = false;  // whether Windows tells of devices coming and going
// The objects below belong to the main loop's thread, but for the first
// listing, made before it starts.
std::vector<MIDIEndpointRef>& lastSeen = *new std::vector<MIDIEndpointRef>;
Clock::time_point nextLookAt{};
Clock::time_point lookUntil{};

DWORD CALLBACK onDeviceInterface(HCMNOTIFICATION, PVOID, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA, DWORD) {
  if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL || action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL) {
    notice = true;
    wakeLoop();
  }
  return ERROR_SUCCESS;
}

bool registerForMidiClasses() {
  const winmm::RegisterNotification registerNotification = winmm::configManager().registerNotification;
  if (registerNotification == nullptr) return false;
  for (const GUID& interfaceClass : midiClasses) {
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid = interfaceClass;
    HCMNOTIFICATION registration = nullptr;
    if (registerNotification(&filter, nullptr, onDeviceInterface, &registration) != CR_SUCCESS) return false;
  }
  return true;
}

std::vector<MIDIEndpointRef> endpointsNow() {
  std::vector<MIDIEndpointRef> endpoints;
  for (const winmm::Listed& device : winmm::listDevices()) endpoints.push_back(device.endpoint);
  return endpoints;
}

}  // namespace

namespace winmm {

void startWatching(void (*wake)()) {
  wakeLoop = wake;
  notice = false;
  // Where one class registered and the next did not, notifications for the
  // first may still come; the list is compared all the same.
  notified = registerForMidiClasses();
  lastSeen = endpointsNow();
  nextLookAt = lookUntil = Clock::time_point{};
}

bool devicesChanged(Clock::time_point now) {
  const bool noticed = notice.exchange(false);
  if (!noticed && nextLook() > now) return false;
  nextLookAt = now + lookPeriod;
  if (noticed) lookUntil = now + settleTime;
  const std::vector<MIDIEndpointRef> before = std::exchange(lastSeen, endpointsNow());
  return noticed || before != lastSeen;
}

Clock::time_point nextLook() { return notified && nextLookAt >= lookUntil ? Clock::time_point::max() : nextLookAt; }

}  // namespace winmm
