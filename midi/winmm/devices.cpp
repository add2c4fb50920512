// The WinMM output devices: their names, and endpoints that stand for
// identities rather than device numbers.
#include "midi/winmm/devices.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <mutex>

#include "midi/winmm/cfgmgr.h"

namespace {

// The driver messages that ask for the path of the device interface behind a
// device (mmddk.h: DRV_RESERVED + 12 and + 13).
constexpr UINT queryInterface = 0x0800 + 12;
constexpr UINT queryInterfaceSize = 0x0800 + 13;

// DEVPKEY_DeviceInterface_FriendlyName.
const DEVPROPKEY interfaceFriendlyName{{0x026e516e, 0xb814, 0x414b, {0x83, 0xcd, 0x85, 0x6d, 0x6f, 0xef, 0x48, 0x22}},
                                       2};
constexpr DEVPROPTYPE stringType = 0x00000012;  // DEVPROP_TYPE_STRING

struct Identity {
  std::u16string interfacePath;  // empty where the driver does not tell it
  std::string name;
  WORD manufacturer;
  WORD product;
  unsigned sameBefore;  // devices listed before it with all of the above equal

  bool sameDevice(const Identity& other) const {
    return interfacePath == other.interfacePath && name == other.name && manufacturer == other.manufacturer &&
           product == other.product;
  }
};

// Every identity seen, endpoint n standing for identities[n - 1], never
// reused, so a remembered endpoint cannot come to mean another device.
// Guarded by `lock`: the reader lists and opens, the main loop may list.
// Never destroyed: the reader may exit while the main loop lists.
std::mutex& lock = *new std::mutex;
std::vector<Identity>& identities = *new std::vector<Identity>;

// UTF-16 as Windows gives it, converted to UTF-8 up to its first NUL or
// `length` units; an unpaired surrogate becomes U+FFFD.
std::string utf8(const WCHAR* text, std::size_t length) {
  static_assert(sizeof(WCHAR) == sizeof(UChar));
  const auto* units = reinterpret_cast<const UChar*>(text);
  std::size_t end = 0;
  while (end < length && units[end] != 0) ++end;
  std::string converted(end * 3, '\0');
  int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(converted.data(), static_cast<int32_t>(converted.size()), &written, units,
                     static_cast<int32_t>(end), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  converted.resize(static_cast<std::size_t>(written));
  return converted;
}

// WinMM answers these driver messages for a device number only, never for a
// handle.
std::u16string interfacePath(UINT number) {
  const auto device = reinterpret_cast<HMIDIOUT>(static_cast<UINT_PTR>(number));
  ULONG bytes = 0;
  if (midiOutMessage(device, queryInterfaceSize, reinterpret_cast<DWORD_PTR>(&bytes), 0) != MMSYSERR_NOERROR ||
      bytes < sizeof(WCHAR))
    return {};
  std::vector<WCHAR> path(bytes / sizeof(WCHAR));
  if (midiOutMessage(device, queryInterface, reinterpret_cast<DWORD_PTR>(path.data()), bytes) != MMSYSERR_NOERROR)
    return {};
  return std::u16string(path.begin(), std::find(path.begin(), path.end(), WCHAR{0}));
}

std::string friendlyName(const std::u16string& path) {
  static const winmm::InterfaceProperty property = winmm::configManager().interfaceProperty;
  if (path.empty() || property == nullptr) return {};
  const auto* wide = reinterpret_cast<const WCHAR*>(path.c_str());
  DEVPROPTYPE type = 0;
  ULONG bytes = 0;
  property(wide, &interfaceFriendlyName, &type, nullptr, &bytes, 0);
  if (bytes < sizeof(WCHAR)) return {};
  std::vector<WCHAR> text(bytes / sizeof(WCHAR));
  if (property(wide, &interfaceFriendlyName, &type, reinterpret_cast<PBYTE>(text.data()), &bytes, 0) != CR_SUCCESS ||
      type != stringType)
    return {};
  return utf8(text.data(), text.size());
}

bool readDevice(UINT number, Identity& identity) {
  MIDIOUTCAPSW caps{};
  if (midiOutGetDevCapsW(number, &caps, sizeof caps) != MMSYSERR_NOERROR) return false;
  identity = {interfacePath(number), utf8(caps.szPname, MAXPNAMELEN), caps.wMid, caps.wPid, 0};
  return true;
}

MIDIEndpointRef endpointOf(const Identity& identity) {
  for (std::size_t i = 0; i < identities.size(); ++i)
    if (identities[i].sameDevice(identity) && identities[i].sameBefore == identity.sameBefore)
      return static_cast<MIDIEndpointRef>(i + 1);
  identities.push_back(identity);
  return static_cast<MIDIEndpointRef>(identities.size());
}

struct Scanned {
  UINT number;
  MIDIEndpointRef endpoint;
  std::u16string interfacePath;
};

std::vector<Scanned> scan() {
  std::vector<Scanned> scanned;
  std::vector<Identity> seen;
  const UINT count = midiOutGetNumDevs();
  for (UINT number = 0; number < count; ++number) {
    Identity identity;
    if (!readDevice(number, identity)) continue;
    for (const Identity& earlier : seen) identity.sameBefore += earlier.sameDevice(identity);
    seen.push_back(identity);
    scanned.push_back({number, endpointOf(identity), identity.interfacePath});
  }
  return scanned;
}

}  // namespace

namespace winmm {

std::vector<Listed> listDevices() {
  std::lock_guard guard(lock);
  std::vector<Listed> listed;
  for (const Scanned& device : scan()) {
    const std::string& name = identities[device.endpoint - 1].name;
    std::string display = friendlyName(device.interfacePath);
    listed.push_back({device.endpoint, device.number, name, display.empty() ? name : std::move(display)});
  }
  return listed;
}

std::optional<UINT> deviceNumber(MIDIEndpointRef endpoint) {
  std::lock_guard guard(lock);
  for (const Scanned& device : scan())
    if (device.endpoint == endpoint) return device.number;
  return std::nullopt;
}

// The handle tells its device number, which the listing, read afresh, must
// give to the endpoint.
bool isDevice(HMIDIOUT handle, MIDIEndpointRef endpoint) {
  UINT number = 0;
  if (midiOutGetID(handle, &number) != MMSYSERR_NOERROR) return false;
  std::lock_guard guard(lock);
  for (const Scanned& device : scan())
    if (device.number == number) return device.endpoint == endpoint;
  return false;
}

std::string lastKnownName(MIDIEndpointRef endpoint) {
  std::lock_guard guard(lock);
  return endpoint >= 1 && endpoint <= identities.size() ? identities[endpoint - 1].name : std::string();
}

}  // namespace winmm
