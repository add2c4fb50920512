// The in-memory WinMM: midiOut* functions and the two Configuration Manager
// functions the service uses, over the devices fake.h sets up.
#include "fake.h"

#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "midi/winmm/cfgmgr.h"
#include "midi/winmm/header_flags.h"

namespace {

struct Device {
  int serial;
  fakeWinMM::DeviceSetup setup;
  bool busy = false;
  std::chrono::milliseconds delay{0};
  bool keepsBuffers = false;
  std::size_t passesOn = SIZE_MAX;  // bytes of a long message passed on before it stalls
  std::chrono::milliseconds pauseAfterSignal{0};
  std::size_t wireSpeed = 0;  // bytes a second; 0: none
  std::chrono::steady_clock::time_point stalledUntil{};
  bool holdsCallers = false;
  // Not ready: after `takesBeforeRefusing` more messages, for `refusalTime`
  // from the first answer (negative: until reset).
  bool notReady = false;
  int takesBeforeRefusing = 0;
  std::chrono::milliseconds refusalTime{0};
  std::optional<std::chrono::steady_clock::time_point> refusingSince;
  int notReadyAnswers = 0;
  // The message refused last would have gone on with a SysEx the device was
  // receiving, or ended it with F7: a reset now cuts that SysEx.
  bool refusedInSysex = false;
  bool present = true;
  int opens = 0;
  int resets = 0;
  std::vector<fakeWinMM::Message> received;
  std::size_t handedBack = 0;
  bool sysexOpen = false;  // what the device got leaves a SysEx open
  bool cut = false;        // a reset left that SysEx open: only F7 may follow
  // Keys down, by channel; keys let go while the channel's sustain pedal was
  // down, which sound until it is released.
  std::array<std::bitset<128>, 16> held{};
  std::array<std::bitset<128>, 16> sustained{};
  std::bitset<16> pedal;
};

// What a handle points to: a device opened once, until it is closed.
struct Opened {
  Device* device;
  HANDLE event;
  bool closed = false;
  int prepared = 0;        // headers prepared and not yet unprepared
  MIDIHDR* queued = nullptr;  // the long message the driver holds
  unsigned generation = 0;   // counts resets, so that a finishing thread of before one does nothing
};

// One lock over everything: the driver's threads finish buffers while the
// service sends.
std::mutex lock;
std::condition_variable callersReleased;
// Counts resets of the whole fake, so that a driver's thread that finishes a
// buffer after one leaves alone what it no longer owns.
unsigned epoch = 0;
std::vector<std::unique_ptr<Device>> devices;  // every device plugged in since reset, present or not
std::vector<Device*> order;                    // the present ones, by device number
std::vector<std::unique_ptr<Opened>> handles;
std::vector<std::string> breaches;
bool noDriver = false;
bool notificationsRefused = false;
struct Registration {
  GUID interfaceClass;
  bool allClasses;
  PCM_NOTIFY_CALLBACK callback;
  PVOID context;
};
std::vector<Registration> registrations;
bool plugPending = false;
fakeWinMM::DeviceSetup pendingSetup;
bool pendingBusy = false;

// The driver messages that ask for the device interface's path (mmddk.h).
constexpr UINT queryInterface = 0x0800 + 12;
constexpr UINT queryInterfaceSize = 0x0800 + 13;
constexpr ULONG devpropTypeString = 0x00000012;

Device* findDevice(int serial) {
  for (auto& device : devices)
    if (device->serial == serial) return device.get();
  return nullptr;
}

int plugLocked(const fakeWinMM::DeviceSetup& setup, std::size_t at, bool busy = false) {
  devices.push_back(std::make_unique<Device>());
  devices.back()->serial = static_cast<int>(devices.size());
  devices.back()->setup = setup;
  devices.back()->busy = busy;
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(std::min(at, order.size())), devices.back().get());
  return devices.back()->serial;
}

Opened* opened(HMIDIOUT handle) {
  for (auto& record : handles)
    if (reinterpret_cast<HMIDIOUT>(record.get()) == handle && !record->closed) return record.get();
  return nullptr;
}

// A device number, or a handle cast to one, as midiOutGetDevCaps allows.
Device* deviceFor(UINT_PTR id) {
  if (id < order.size()) return order[id];
  if (Opened* record = opened(reinterpret_cast<HMIDIOUT>(id)); record != nullptr && record->device->present)
    return record->device;
  return nullptr;
}

// The open handle, or why it cannot be used: WinMM fails every call on a
// handle whose device was unplugged, though the handle must still be closed.
MMRESULT usable(HMIDIOUT handle, Opened*& record) {
  record = opened(handle);
  if (record == nullptr) return MMSYSERR_INVALHANDLE;
  return record->device->present ? MMSYSERR_NOERROR : MMSYSERR_NODRIVER;
}

void breach(const char* what) { breaches.emplace_back(what); }

// The notes a short message starts or stops: note on and off, the sustain
// pedal (controller 64, down from 64 on).
void play(Device* device, std::uint32_t packed) {
  const unsigned status = packed & 0xF0;
  const unsigned channel = packed & 0x0F;
  const unsigned key = (packed >> 8) & 0x7F;
  const unsigned value = (packed >> 16) & 0x7F;
  if (status == 0x90 && value > 0) {
    device->held[channel].set(key);
  } else if (status == 0x80 || status == 0x90) {
    if (device->held[channel].test(key) && device->pedal.test(channel)) device->sustained[channel].set(key);
    device->held[channel].reset(key);
  } else if (status == 0xB0 && key == 64) {
    device->pedal.set(channel, value >= 64);
    if (value < 64) device->sustained[channel].reset();
  }
}

// What reaches the device, checked against a SysEx that a reset cut: the
// device waits for its F7 (real-time bytes may come between).
void deliver(Device* device, fakeWinMM::Message message) {
  const std::vector<std::uint8_t> shortBytes = {static_cast<std::uint8_t>(message.packed & 0xFF)};
  const std::vector<std::uint8_t>& bytes = message.isLong ? message.bytes : shortBytes;
  if (device->cut && !bytes.empty() && bytes[0] < 0xF8) {
    device->cut = false;
    if (bytes[0] < 0x80)
      breach("the device got the tail of a SysEx its driver dropped on reset");
    else if (bytes[0] != 0xF7)
      breach("a SysEx cut by midiOutReset was not ended with F7");
  }
  for (const std::uint8_t byte : bytes) {
    if (byte == 0xF0)
      device->sysexOpen = true;
    else if (byte >= 0x80 && byte < 0xF8)
      device->sysexOpen = false;
  }
  if (!message.isLong) play(device, message.packed);
  device->refusedInSysex = false;
  device->received.push_back(std::move(message));
}

// Whether the driver answers MIDIERR_NOTREADY to the message that begins
// with `first`, and counts the answer.
bool refuses(Device* device, std::uint8_t first) {
  if (!device->notReady) return false;
  if (device->takesBeforeRefusing > 0) {
    --device->takesBeforeRefusing;
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!device->refusingSince) device->refusingSince = now;
  if (device->refusalTime.count() >= 0 && now - *device->refusingSince >= device->refusalTime) {
    device->notReady = false;
    return false;
  }
  ++device->notReadyAnswers;
  // A status byte but F7 and real-time would have ended the SysEx itself.
  device->refusedInSysex = device->sysexOpen && (first < 0x80 || first == 0xF7 || first >= 0xF8);
  return true;
}

template <typename Text>
void copyUnits(const std::u16string& from, Text* to, std::size_t room) {
  const std::size_t units = std::min(from.size(), room - 1);
  for (std::size_t i = 0; i < units; ++i) to[i] = static_cast<Text>(from[i]);
  to[units] = 0;
}

// Windows sets MHDR_DONE, then signals: a waiter the event wakes finds the
// buffer done. The flag is set from the driver's thread as the service may
// look at it. `pause` holds that thread up once the event is signalled.
void finish(Opened* record, MIDIHDR* header, std::chrono::milliseconds pause = {}) {
  winmm::storeFlags(*header, (header->dwFlags & ~static_cast<DWORD>(MHDR_INQUEUE)) | MHDR_DONE);
  record->queued = nullptr;
  ++record->device->handedBack;
  SetEvent(record->event);
  std::this_thread::sleep_for(pause);
}

}  // namespace

namespace fakeWinMM {

void reset() {
  std::lock_guard guard(lock);
  devices.clear();
  order.clear();
  handles.clear();
  breaches.clear();
  registrations.clear();
  noDriver = notificationsRefused = plugPending = pendingBusy = false;
  ++epoch;
}

int plug(const DeviceSetup& setup, std::size_t at) {
  std::lock_guard guard(lock);
  return plugLocked(setup, at);
}

void unplug(int serial) {
  std::lock_guard guard(lock);
  Device* device = findDevice(serial);
  device->present = false;
  std::erase(order, device);
}

// KSCATEGORY_AUDIO, DEVINTERFACE_MIDI_OUTPUT and GUID_DEVINTERFACE_DISK, as
// Microsoft documents them.
const GUID classGuids[] = {
    {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}},
    {0x6DC23320, 0xAB33, 0x4CE4, {0x80, 0xD4, 0xBB, 0xB3, 0xEB, 0xBF, 0x28, 0x14}},
    {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}},
};

void notifyInterface(bool arrival, InterfaceClass interfaceClass) {
  const GUID& guid = classGuids[static_cast<int>(interfaceClass)];
  for (const Registration& registration : registrations)
    if (registration.allClasses || std::memcmp(&registration.interfaceClass, &guid, sizeof guid) == 0)
      registration.callback(
          nullptr, registration.context,
          arrival ? CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL : CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL, nullptr, 0);
}

void refuseNotifications() { notificationsRefused = true; }
void removeDriver() { noDriver = true; }

void setBusy(int serial, bool busy) {
  std::lock_guard guard(lock);
  findDevice(serial)->busy = busy;
}

void setBufferDelay(int serial, std::chrono::milliseconds delay) {
  std::lock_guard guard(lock);
  Device* device = findDevice(serial);
  device->delay = delay;
  device->passesOn = SIZE_MAX;
}

void stallAfter(int serial, std::size_t bytes) {
  std::lock_guard guard(lock);
  Device* device = findDevice(serial);
  device->passesOn = bytes;
  device->delay = std::chrono::milliseconds(-1);
}

void setWireSpeed(int serial, std::size_t bytesPerSecond) {
  std::lock_guard guard(lock);
  findDevice(serial)->wireSpeed = bytesPerSecond;
}

void stallFor(int serial, std::chrono::milliseconds duration) {
  std::lock_guard guard(lock);
  findDevice(serial)->stalledUntil = std::chrono::steady_clock::now() + duration;
}

void notReady(int serial, std::chrono::milliseconds duration, int taken) {
  std::lock_guard guard(lock);
  Device* device = findDevice(serial);
  device->notReady = duration.count() != 0;
  device->takesBeforeRefusing = taken;
  device->refusalTime = duration;
  device->refusingSince.reset();
}

int notReadyAnswers(int serial) {
  std::lock_guard guard(lock);
  const Device* device = findDevice(serial);
  return device != nullptr ? device->notReadyAnswers : 0;
}

void holdCallers(int serial, bool hold) {
  {
    std::lock_guard guard(lock);
    findDevice(serial)->holdsCallers = hold;
  }
  callersReleased.notify_all();
}

bool holding(int serial) {
  std::lock_guard guard(lock);
  const Device* device = findDevice(serial);
  return std::any_of(handles.begin(), handles.end(), [&](const auto& record) {
    return !record->closed && record->device == device && record->queued != nullptr;
  });
}

void pauseAfterSignal(int serial, std::chrono::milliseconds pause) {
  std::lock_guard guard(lock);
  findDevice(serial)->pauseAfterSignal = pause;
}

void returnBuffers(int serial) {
  std::lock_guard guard(lock);
  Device* device = findDevice(serial);
  device->keepsBuffers = false;
  device->delay = std::chrono::milliseconds(0);
  device->passesOn = SIZE_MAX;
  for (const auto& record : handles)
    if (record->device == device && record->queued != nullptr) finish(record.get(), record->queued);
}

void keepBuffers(int serial) {
  std::lock_guard guard(lock);
  Device* device = findDevice(serial);
  device->keepsBuffers = true;
  device->delay = std::chrono::milliseconds(-1);
}

void plugBeforeNextOpen(const DeviceSetup& setup, bool busy) {
  std::lock_guard guard(lock);
  plugPending = true;
  pendingSetup = setup;
  pendingBusy = busy;
}

std::vector<Message> received(int serial) {
  std::lock_guard guard(lock);
  const Device* device = findDevice(serial);
  return device != nullptr ? device->received : std::vector<Message>{};
}

std::size_t handedBack(int serial) {
  std::lock_guard guard(lock);
  const Device* device = findDevice(serial);
  return device != nullptr ? device->handedBack : 0;
}

bool isOpen(int serial) {
  std::lock_guard guard(lock);
  return std::any_of(handles.begin(), handles.end(),
                     [&](const auto& record) { return !record->closed && record->device->serial == serial; });
}

int opens(int serial) {
  std::lock_guard guard(lock);
  const Device* device = findDevice(serial);
  return device != nullptr ? device->opens : 0;
}

int resets(int serial) {
  std::lock_guard guard(lock);
  const Device* device = findDevice(serial);
  return device != nullptr ? device->resets : 0;
}

int sounding(int serial) {
  std::lock_guard guard(lock);
  const Device* device = findDevice(serial);
  if (device == nullptr) return 0;
  int notes = 0;
  for (std::size_t channel = 0; channel < 16; ++channel)
    notes += static_cast<int>((device->held[channel] | device->sustained[channel]).count());
  return notes;
}

std::vector<std::string> violations() {
  std::lock_guard guard(lock);
  return breaches;
}

}  // namespace fakeWinMM

extern "C" {

UINT WINAPI midiOutGetNumDevs(void) {
  std::lock_guard guard(lock);
  return static_cast<UINT>(order.size());
}

MMRESULT WINAPI midiOutGetDevCapsW(UINT_PTR uDeviceID, LPMIDIOUTCAPSW pmoc, UINT cbmoc) {
  std::lock_guard guard(lock);
  if (noDriver) return MMSYSERR_NODRIVER;
  if (cbmoc < sizeof(MIDIOUTCAPSW)) return MMSYSERR_INVALPARAM;
  const Device* device = deviceFor(uDeviceID);
  if (device == nullptr) return MMSYSERR_BADDEVICEID;
  std::memset(pmoc, 0, sizeof *pmoc);
  pmoc->wMid = device->setup.manufacturer;
  pmoc->wPid = device->setup.product;
  copyUnits(device->setup.name, pmoc->szPname, MAXPNAMELEN);
  return MMSYSERR_NOERROR;
}

// Microsoft documents that the interface queries take a device number cast
// to HMIDIOUT and fail with MMSYSERR_NOTSUPPORTED given a handle.
MMRESULT WINAPI midiOutMessage(HMIDIOUT hmo, UINT uMsg, DWORD_PTR dw1, DWORD_PTR dw2) {
  std::lock_guard guard(lock);
  const auto id = reinterpret_cast<UINT_PTR>(hmo);
  if (id >= order.size()) return opened(hmo) != nullptr ? MMSYSERR_NOTSUPPORTED : MMSYSERR_BADDEVICEID;
  const Device* device = order[id];
  const std::u16string& path = device->setup.interfacePath;
  if ((uMsg != queryInterface && uMsg != queryInterfaceSize) || path.empty()) return MMSYSERR_NOTSUPPORTED;
  const auto bytes = static_cast<ULONG>((path.size() + 1) * sizeof(WCHAR));
  if (uMsg == queryInterfaceSize) {
    *reinterpret_cast<ULONG*>(dw1) = bytes;
    return MMSYSERR_NOERROR;
  }
  if (dw2 < bytes) return MMSYSERR_INVALPARAM;
  copyUnits(path, reinterpret_cast<WCHAR*>(dw1), path.size() + 1);
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutOpen(LPHMIDIOUT phmo, UINT uDeviceID, DWORD_PTR dwCallback, DWORD_PTR, DWORD fdwOpen) {
  std::lock_guard guard(lock);
  if (plugPending) {
    plugPending = false;
    plugLocked(pendingSetup, 0, pendingBusy);
  }
  if (uDeviceID >= order.size()) return MMSYSERR_BADDEVICEID;
  Device* device = order[uDeviceID];
  if (device->busy) return MMSYSERR_ALLOCATED;
  // A handle held keeps the device busy, even for the program that holds it;
  // only one whose buffer the driver kept is the program's to leave open.
  for (const auto& record : handles)
    if (!record->closed && record->device == device) {
      if (record->queued == nullptr) breach("opened a device it already holds open");
      return MMSYSERR_ALLOCATED;
    }
  if ((fdwOpen & 0x00070000) != CALLBACK_EVENT) breach("opened without an event to wait on");
  handles.push_back(std::make_unique<Opened>(Opened{device, reinterpret_cast<HANDLE>(dwCallback), false, 0, nullptr, 0}));
  ++device->opens;
  *phmo = reinterpret_cast<HMIDIOUT>(handles.back().get());
  // MOM_OPEN: the event is signalled for the open as well as for each buffer.
  SetEvent(handles.back()->event);
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutGetID(HMIDIOUT hmo, UINT* puDeviceID) {
  std::lock_guard guard(lock);
  Opened* record = nullptr;
  if (const MMRESULT result = usable(hmo, record); result != MMSYSERR_NOERROR) return result;
  *puDeviceID = static_cast<UINT>(std::find(order.begin(), order.end(), record->device) - order.begin());
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutClose(HMIDIOUT hmo) {
  std::lock_guard guard(lock);
  Opened* record = opened(hmo);
  if (record == nullptr) return MMSYSERR_INVALHANDLE;
  if (record->prepared > 0 && record->device->present) {
    breach("closed a device with a header still prepared");
    return MIDIERR_STILLPLAYING;
  }
  record->closed = true;
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutShortMsg(HMIDIOUT hmo, DWORD dwMsg) {
  std::unique_lock guard(lock);
  Opened* record = nullptr;
  if (const MMRESULT result = usable(hmo, record); result != MMSYSERR_NOERROR) return result;
  if (record->queued != nullptr) {
    breach("short message while a long one is in the driver's hands");
    return MIDIERR_NOTREADY;
  }
  Device* device = record->device;
  if (refuses(device, static_cast<std::uint8_t>(dwMsg & 0xFF))) return MIDIERR_NOTREADY;
  deliver(device, fakeWinMM::shortMessage(dwMsg));
  // The caller waits, as the driver may make it, with the other devices'
  // drivers free meanwhile.
  if (device->wireSpeed > 0) {
    const auto status = static_cast<std::uint8_t>(dwMsg & 0xFF);
    const int bytes = status >= 0xF8 ? 1 : (status & 0xE0) == 0xC0 || status == 0xF1 || status == 0xF3 ? 2 : 3;
    const auto onWire = std::chrono::microseconds(std::chrono::seconds(bytes)) / device->wireSpeed;
    guard.unlock();
    std::this_thread::sleep_for(onWire);
    guard.lock();
  }
  callersReleased.wait(guard, [&] { return !device->holdsCallers; });
  ++device->handedBack;
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutPrepareHeader(HMIDIOUT hmo, LPMIDIHDR pmh, UINT cbmh) {
  std::lock_guard guard(lock);
  Opened* record = nullptr;
  if (const MMRESULT result = usable(hmo, record); result != MMSYSERR_NOERROR) return result;
  if (cbmh < sizeof(MIDIHDR) || pmh->lpData == nullptr) return MMSYSERR_INVALPARAM;
  if (pmh->dwBufferLength > 65536) return MMSYSERR_INVALPARAM;
  pmh->dwFlags = MHDR_PREPARED;
  ++record->prepared;
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutUnprepareHeader(HMIDIOUT hmo, LPMIDIHDR pmh, UINT) {
  std::lock_guard guard(lock);
  Opened* record = nullptr;
  if (const MMRESULT result = usable(hmo, record); result != MMSYSERR_NOERROR) return result;
  if (pmh->dwFlags & MHDR_INQUEUE) {
    breach("unprepared a header the driver still holds");
    return MIDIERR_STILLPLAYING;
  }
  if (!(pmh->dwFlags & MHDR_PREPARED)) return MMSYSERR_NOERROR;
  pmh->dwFlags &= ~static_cast<DWORD>(MHDR_PREPARED);
  --record->prepared;
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutLongMsg(HMIDIOUT hmo, LPMIDIHDR pmh, UINT) {
  std::lock_guard guard(lock);
  Opened* record = nullptr;
  if (const MMRESULT result = usable(hmo, record); result != MMSYSERR_NOERROR) return result;
  if (!(pmh->dwFlags & MHDR_PREPARED)) {
    breach("long message from an unprepared header");
    return MIDIERR_UNPREPARED;
  }
  if (record->queued != nullptr) {
    breach("long message while another is in the driver's hands");
    return MIDIERR_NOTREADY;
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(pmh->lpData);
  // Refused, the buffer was not taken: no flag of it changes.
  if (pmh->dwBufferLength > 0 && refuses(record->device, data[0])) return MIDIERR_NOTREADY;
  const std::size_t passed = std::min<std::size_t>(pmh->dwBufferLength, record->device->passesOn);
  deliver(record->device, fakeWinMM::longMessage({data, data + passed}));
  pmh->dwFlags = (pmh->dwFlags & ~static_cast<DWORD>(MHDR_DONE)) | MHDR_INQUEUE;
  record->queued = pmh;
  const Device* device = record->device;
  if (device->delay.count() < 0) return MMSYSERR_NOERROR;
  std::chrono::microseconds delay = device->delay;
  if (device->wireSpeed > 0) delay += std::chrono::microseconds(std::chrono::seconds(passed)) / device->wireSpeed;
  const auto now = std::chrono::steady_clock::now();
  if (device->stalledUntil > now)
    delay = std::max(delay, std::chrono::ceil<std::chrono::microseconds>(device->stalledUntil - now));
  if (delay.count() == 0) {
    finish(record, pmh);
  } else {
    std::thread([record, pmh, delay, generation = record->generation, epochThen = epoch] {
      std::this_thread::sleep_for(delay);
      std::lock_guard guard(lock);
      if (epoch == epochThen && record->queued == pmh && record->generation == generation)
        finish(record, pmh, record->device->pauseAfterSignal);
    }).detach();
  }
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutReset(HMIDIOUT hmo) {
  std::lock_guard guard(lock);
  Opened* record = nullptr;
  if (const MMRESULT result = usable(hmo, record); result != MMSYSERR_NOERROR) return result;
  ++record->generation;
  Device* device = record->device;
  ++device->resets;
  // The driver drops what it held: the message stops where it was, and a
  // SysEx is left open, for the program to end; so is one whose rest it was
  // not ready for. Then, as Microsoft documents, a note-off for each note on
  // each channel and the sustain pedal released on each, before the buffers
  // come back.
  if (device->sysexOpen && (record->queued != nullptr || device->refusedInSysex)) device->cut = true;
  if (device->refusalTime.count() < 0) device->notReady = false;
  device->received.push_back(fakeWinMM::resetMessages());
  device->held = device->sustained = {};
  device->pedal.reset();
  if (record->queued != nullptr && !device->keepsBuffers) finish(record, record->queued);
  return MMSYSERR_NOERROR;
}

}  // extern "C"

namespace {

CONFIGRET WINAPI registerNotification(PCM_NOTIFY_FILTER pFilter, PVOID pContext, PCM_NOTIFY_CALLBACK pCallback,
                                      PHCMNOTIFICATION pNotifyContext) {
  if (pFilter->cbSize != sizeof(CM_NOTIFY_FILTER) || pFilter->FilterType != CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE)
    return 0x00000013;  // CR_INVALID_DATA
  registrations.push_back({pFilter->u.DeviceInterface.ClassGuid,
                           (pFilter->Flags & CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES) != 0, pCallback, pContext});
  *pNotifyContext = reinterpret_cast<HCMNOTIFICATION>(registrations.size());
  return CR_SUCCESS;
}

CONFIGRET WINAPI interfaceProperty(LPCWSTR pszDeviceInterface, const DEVPROPKEY*, DEVPROPTYPE* PropertyType,
                                   PBYTE PropertyBuffer, PULONG PropertyBufferSize, ULONG) {
  std::lock_guard guard(lock);
  std::u16string path;
  for (const WCHAR* unit = pszDeviceInterface; *unit != 0; ++unit) path.push_back(static_cast<char16_t>(*unit));
  for (const Device* device : order) {
    if (device->setup.interfacePath != path) continue;
    const std::u16string& name = device->setup.friendlyName;
    if (name.empty()) return CR_NO_SUCH_VALUE;
    const auto bytes = static_cast<ULONG>((name.size() + 1) * sizeof(WCHAR));
    *PropertyType = devpropTypeString;
    if (PropertyBuffer == nullptr || *PropertyBufferSize < bytes) {
      *PropertyBufferSize = bytes;
      return CR_BUFFER_SMALL;
    }
    copyUnits(name, reinterpret_cast<WCHAR*>(PropertyBuffer), name.size() + 1);
    *PropertyBufferSize = bytes;
    return CR_SUCCESS;
  }
  return 0x00000037;  // CR_NO_SUCH_DEVICE_INTERFACE
}

}  // namespace

// Where the service finds the Configuration Manager: here, the fake's.
winmm::ConfigManager winmm::configManager() {
  return {notificationsRefused ? nullptr : registerNotification, interfaceProperty};
}
