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
std::vector<std::string> rejected;
MIDINotifyProc notifyProc = nullptr;
void* notifyRefCon = nullptr;
long live = 0;
int addCalls = 0;
// Sends counted only, neither read nor kept: what a test of the service's
// own allocations needs.
bool countingOnly = false;
std::size_t sendCount = 0;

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

// Apple's documentation of the list: at most 65,536 bytes.
constexpr std::size_t maxListSize = 65536;

// How many bytes a message from this status byte takes in all, or 0 when it
// starts none: data, SysEx, F7 and the undefined status bytes. The model's
// own reading, apart from the service's framer, so that a fault in the
// framer shows here.
std::size_t wholeLength(Byte status) {
  if (status < 0x80 || status == 0xF0 || status == 0xF7 || status == 0xF4 || status == 0xF5 || status == 0xF9 ||
      status == 0xFD)
    return 0;
  if (status >= 0xF8 || status == 0xF6) return 1;
  if (status == 0xF1 || status == 0xF3 || (status & 0xE0) == 0xC0) return 2;
  return 3;
}

// Nothing but data bytes after the first, or an F7 that ends them.
bool aloneInItsPacket(const std::vector<std::uint8_t>& data) {
  for (std::size_t i = 1; i < data.size(); ++i)
    if (data[i] >= 0x80 && !(data[i] == 0xF7 && i + 1 == data.size())) return false;
  return true;
}

// Apple's documentation of MIDIPacket: the data is a stream of complete MIDI
// messages, running status is not allowed, and a packet holding a SysEx or
// a part of one holds nothing else. Bytes that form no message are let
// through when they, too, are alone in their packet: data with no status, a
// stray F7, an undefined status, a message cut short (by the end of what the
// program sent, never by the end of a packet it shares).
const char* ruleBroken(const std::vector<std::uint8_t>& data) {
  if (data.empty()) return "an empty packet";
  if (data.size() > 256) return "more than 256 bytes";
  const std::size_t first = wholeLength(data[0]);
  bool firstWhole = first != 0 && first <= data.size();
  for (std::size_t i = 1; firstWhole && i < first; ++i) firstWhole = data[i] < 0x80;
  if (!firstWhole) {
    if (aloneInItsPacket(data)) return nullptr;
    return first == 0 ? "a SysEx or bytes that form no message share a packet" : "a message cut short or interrupted";
  }
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t length = wholeLength(data[at]);
    if (length == 0)
      return data[at] < 0x80 ? "running status" : "a SysEx or bytes that form no message share a packet";
    if (at + length > data.size()) return "a message split across packets";
    for (std::size_t i = 1; i < length; ++i)
      if (data[at + i] >= 0x80) return "a message cut short among whole ones";
    at += length;
  }
  return nullptr;
}

// Running status is not allowed either from one packet to the next: a packet
// may start with a data byte only where no channel status is in effect, as
// MIDI 1.0 has a receiver keep it (set by a channel status byte, even of a
// message cut short; ended by system common, SysEx, F7 and the undefined F4
// and F5, not by real-time), or inside a SysEx. Tracked within one list:
// bytes with no status that a program hands CoreMIDI in a list of their own
// are its to send.
const char* runningStatusCarried(const std::vector<fakeCoreMIDI::SentPacket>& packets, std::size_t& at) {
  Byte status = 0;
  for (at = 0; at < packets.size(); ++at) {
    const std::vector<std::uint8_t>& data = packets[at].data;
    if (!data.empty() && data[0] < 0x80 && status >= 0x80 && status < 0xF0)
      return "running status carried over from the packet before";
    for (const Byte byte : data)
      if (byte >= 0x80 && byte < 0xF8) status = byte;
  }
  return nullptr;
}

// The packets of a list, and how many bytes the list takes.
std::vector<fakeCoreMIDI::SentPacket> readList(const MIDIPacketList* list, std::size_t& extent) {
  std::vector<fakeCoreMIDI::SentPacket> packets;
  auto* begin = reinterpret_cast<const Byte*>(list);
  const Byte* at = begin + packetsOffset;
  UInt32 count;
  std::memcpy(&count, begin, sizeof count);
  extent = packetsOffset;
  for (UInt32 i = 0; i < count; ++i) {
    MIDITimeStamp timeStamp;
    UInt16 length;
    std::memcpy(&timeStamp, at + timeStampOffset, sizeof timeStamp);
    std::memcpy(&length, at + lengthOffset, sizeof length);
    const Byte* data = at + dataOffset;
    packets.push_back({timeStamp, std::vector<std::uint8_t>(data, data + length)});
    extent = static_cast<std::size_t>(data + length - begin);
    at = nextPacket(data + length);
  }
  return packets;
}

}  // namespace

namespace fakeCoreMIDI {

void reset() {
  destinations.clear();
  sent.clear();
  rejected.clear();
  addCalls = 0;
  countingOnly = false;
  sendCount = 0;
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
  std::size_t extent;
  return readList(list, extent);
}

std::vector<std::string> rejections() { return rejected; }

int packetListAddCalls() { return addCalls; }

void countSendsOnly(bool only) { countingOnly = only; }

std::size_t sendCalls() { return sendCount; }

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
  constexpr OSStatus messageSendError = -10838;
  ++sendCount;
  if (countingOnly) return 0;
  std::size_t extent;
  std::vector<fakeCoreMIDI::SentPacket> packets = readList(pktlist, extent);
  if (extent > maxListSize) {
    rejected.push_back("a list of " + std::to_string(extent) + " bytes");
    return messageSendError;
  }
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (const char* broken = ruleBroken(packets[i].data)) {
      rejected.push_back("packet " + std::to_string(i) + " of " + std::to_string(packets[i].data.size()) +
                         " bytes: " + broken);
      return messageSendError;
    }
  }
  std::size_t at;
  if (const char* broken = runningStatusCarried(packets, at)) {
    rejected.push_back("packet " + std::to_string(at) + ": " + broken);
    return messageSendError;
  }
  sent.push_back({port, dest, std::move(packets)});
  return 0;
}

}  // extern "C"
