#include "fake.h"

#include <dispatch/dispatch.h>

#include <chrono>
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

constexpr OSStatus unknownProperty = -10835;
constexpr MIDIEndpointRef firstEndpoint = 0x1000;

CFStringRef makeString(std::string text) {
  ++live;
  return new __CFString{std::move(text)};
}

bool isSysEx(const Byte* data) { return data[0] == 0xF0; }

}  // namespace

namespace fakeCoreMIDI {

void reset() {
  destinations.clear();
  sent.clear();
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
  const MIDIPacket* packet = &list->packet[0];
  for (UInt32 i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet))
    packets.push_back({packet->timeStamp, std::vector<std::uint8_t>(packet->data, packet->data + packet->length)});
  return packets;
}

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
