#include "fake.h"

#include <dispatch/dispatch.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

struct __CFString {
  std::string text;
};

namespace {

__CFString nameKey{"name"};
__CFString displayNameKey{"displayName"};

struct Destination {
  std::string displayName;
  std::string name;
};

std::vector<Destination> destinations;
std::vector<fakeCoreMIDI::Send> sent;
MIDINotifyProc notifyProc = nullptr;
void* notifyRefCon = nullptr;
long live = 0;
int addCalls = 0;

constexpr OSStatus unknownProperty = -10835;
constexpr MIDIEndpointRef firstEndpoint = 0x1000;

CFStringRef makeString(std::string text) {
  ++live;
  return new __CFString{std::move(text)};
}

bool isSysEx(const Byte* data) { return data[0] == 0xF0; }

// The platform's layout, in numbers of its own rather than the declarations'.
constexpr std::size_t packetsOffset = 4;
constexpr std::size_t timeStampOffset = 0;
constexpr std::size_t lengthOffset = 8;
constexpr std::size_t dataOffset = 10;
static_assert(offsetof(MIDIPacketList, packet) == packetsOffset && offsetof(MIDIPacket, timeStamp) == timeStampOffset &&
              offsetof(MIDIPacket, length) == lengthOffset && offsetof(MIDIPacket, data) == dataOffset);
#ifdef FAKE_COREMIDI_X86_64
const Byte* nextPacket(const Byte* end) { return end; }
#else
const Byte* nextPacket(const Byte* end) { return end + (-reinterpret_cast<std::uintptr_t>(end) & 3); }
#endif

}  // namespace

namespace fakeCoreMIDI {

void reset() {
  destinations.clear();
  sent.clear();
  addCalls = 0;
}

MIDIEndpointRef addDestination(const std::string& displayName, const std::string& name) {
  destinations.push_back({displayName, name});
  return firstEndpoint + static_cast<MIDIEndpointRef>(destinations.size() - 1);
}

void notify(MIDINotificationMessageID id) {
  const MIDINotification message{id, sizeof(MIDINotification)};
  notifyProc(&message, notifyRefCon);
}

std::vector<Send> sends() { return sent; }

std::vector<SentPacket> packetsOf(const MIDIPacketList* list) {
  std::vector<SentPacket> packets;
  auto* at = reinterpret_cast<const Byte*>(list);
  UInt32 count;
  std::memcpy(&count, at, sizeof count);
  at += packetsOffset;
  for (UInt32 i = 0; i < count; ++i) {
    MIDITimeStamp timeStamp;
    UInt16 length;
    std::memcpy(&timeStamp, at + timeStampOffset, sizeof timeStamp);
    std::memcpy(&length, at + lengthOffset, sizeof length);
    const Byte* data = at + dataOffset;
    packets.push_back({timeStamp, std::vector<std::uint8_t>(data, data + length)});
    at = nextPacket(data + length);
  }
  return packets;
}

int packetListAddCalls() { return addCalls; }

long liveStrings() { return live; }

}  // namespace fakeCoreMIDI

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFStringRef kMIDIPropertyName = &nameKey;
const CFStringRef kMIDIPropertyDisplayName = &displayNameKey;

void CFRelease(CFTypeRef cf) {
  --live;
  delete static_cast<const __CFString*>(cf);
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding) { return makeString(cStr); }

// UTF-16 code units: one for each UTF-8 lead byte, two for a four-byte one.
CFIndex CFStringGetLength(CFStringRef theString) {
  CFIndex units = 0;
  for (const unsigned char c : theString->text) units += (c & 0xC0) != 0x80 ? (c >= 0xF0 ? 2 : 1) : 0;
  return units;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding) { return length * 3; }

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding) {
  if (static_cast<CFIndex>(theString->text.size()) >= bufferSize) return false;
  std::memcpy(buffer, theString->text.c_str(), theString->text.size() + 1);
  return true;
}

void CFRunLoopRun(void) {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

dispatch_queue_global_t dispatch_get_global_queue(intptr_t, uintptr_t) { return nullptr; }

void dispatch_async_f(dispatch_queue_t, void* context, dispatch_function_t work) { std::thread(work, context).detach(); }

OSStatus MIDIClientCreate(CFStringRef, MIDINotifyProc proc, void* refCon, MIDIClientRef* outClient) {
  notifyProc = proc;
  notifyRefCon = refCon;
  *outClient = 1;
  return 0;
}

OSStatus MIDIOutputPortCreate(MIDIClientRef, CFStringRef, MIDIPortRef* outPort) {
  *outPort = 2;
  return 0;
}

ItemCount MIDIGetNumberOfDestinations(void) { return destinations.size(); }

MIDIEndpointRef MIDIGetDestination(ItemCount index) {
  return index < destinations.size() ? firstEndpoint + static_cast<MIDIEndpointRef>(index) : 0;
}

OSStatus MIDIObjectGetStringProperty(MIDIObjectRef obj, CFStringRef propertyID, CFStringRef* str) {
  *str = nullptr;
  if (obj < firstEndpoint || obj - firstEndpoint >= destinations.size()) return unknownProperty;
  const Destination& d = destinations[obj - firstEndpoint];
  const std::string& text = propertyID == kMIDIPropertyDisplayName ? d.displayName : d.name;
  if (text.empty()) return unknownProperty;
  *str = makeString(text);
  return 0;
}

MIDIPacket* MIDIPacketListInit(MIDIPacketList* pktlist) {
  pktlist->numPackets = 0;
  return &pktlist->packet[0];
}

MIDIPacket* MIDIPacketListAdd(MIDIPacketList* pktlist, ByteCount listSize, MIDIPacket* curPacket, MIDITimeStamp time,
                              ByteCount nData, const Byte* data) {
  ++addCalls;
  auto* begin = reinterpret_cast<Byte*>(pktlist);
  if (pktlist->numPackets > 0 && curPacket->timeStamp == time && !isSysEx(curPacket->data) && !isSysEx(data)) {
    if (static_cast<ByteCount>(curPacket->data + curPacket->length - begin) + nData > listSize) return nullptr;
    std::memcpy(curPacket->data + curPacket->length, data, nData);
    curPacket->length = static_cast<UInt16>(curPacket->length + nData);
    return curPacket;
  }
  MIDIPacket* packet = pktlist->numPackets == 0 ? curPacket : MIDIPacketNext(curPacket);
  if (static_cast<ByteCount>(packet->data - begin) + nData > listSize) return nullptr;
  packet->timeStamp = time;
  packet->length = static_cast<UInt16>(nData);
  std::memcpy(packet->data, data, nData);
  ++pktlist->numPackets;
  return packet;
}

OSStatus MIDISend(MIDIPortRef port, MIDIEndpointRef dest, const MIDIPacketList* pktlist) {
  sent.push_back({port, dest, fakeCoreMIDI::packetsOf(pktlist)});
  return 0;
}

}  // extern "C"
