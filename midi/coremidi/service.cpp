// MIDI service on macOS CoreMIDI, with CoreFoundation's run loop and
// Dispatch's global queue.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreMIDI/CoreMIDI.h>
#include <dispatch/dispatch.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "midi/service.h"

namespace {

midi::NotificationHandler handler = nullptr;
void (*readerEntry)() = nullptr;

// The C callback form rather than MIDIClientCreateWithBlock: the handler is
// a plain function that captures nothing, and the callback needs neither the
// Blocks extension nor an Objective-C runtime in this C++ source. CoreMIDI
// calls it on the run loop of the thread that created the client: the main
// thread, which runs that loop for the rest of the process.
//
// macOS announces an endpoint that comes, goes or is renamed as an object
// added, removed or property changed notification, and does not promise a
// setup change with it; each may make a remembered name wrong, so each counts
// as a setup change.
void notify(const MIDINotification* message, void*) {
  MIDINotificationMessageID id = message->messageID;
  if (id == kMIDIMsgObjectAdded || id == kMIDIMsgObjectRemoved || id == kMIDIMsgPropertyChanged)
    id = kMIDIMsgSetupChanged;
  handler(midi::Notification{id, message->messageSize});
}

CFStringRef cfString(const char* text) {
  return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

// A buffer sized for the string's worst case in UTF-8, so no name is cut.
std::string utf8(CFStringRef text) {
  const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  if (!CFStringGetCString(text, buffer.data(), size, kCFStringEncodingUTF8)) return {};
  return buffer.data();
}

MIDIPacketList* native(midi::PacketList* list) { return reinterpret_cast<MIDIPacketList*>(list); }
MIDIPacket* native(midi::Packet* packet) { return reinterpret_cast<MIDIPacket*>(packet); }
midi::Packet* ours(MIDIPacket* packet) { return reinterpret_cast<midi::Packet*>(packet); }

void runReader(void*) { readerEntry(); }

}  // namespace

namespace midi {

int clientCreate(const char* name, NotificationHandler notificationHandler, MIDIClientRef* client) {
  handler = notificationHandler;
  const CFStringRef clientName = cfString(name);
  const OSStatus status = MIDIClientCreate(clientName, notify, nullptr, client);
  CFRelease(clientName);
  return static_cast<int>(status);
}

int outputPortCreate(MIDIClientRef client, const char* name, MIDIPortRef* port) {
  const CFStringRef portName = cfString(name);
  const OSStatus status = MIDIOutputPortCreate(client, portName, port);
  CFRelease(portName);
  return static_cast<int>(status);
}

std::size_t destinationCount() { return MIDIGetNumberOfDestinations(); }

MIDIEndpointRef destinationAt(std::size_t index) { return MIDIGetDestination(index); }

std::string stringProperty(MIDIEndpointRef endpoint, Property property) {
  CFStringRef text = nullptr;
  MIDIObjectGetStringProperty(endpoint, property == Property::displayName ? kMIDIPropertyDisplayName : kMIDIPropertyName,
                              &text);
  if (text == nullptr) return {};
  std::string copy = utf8(text);
  CFRelease(text);
  return copy;
}

// Each packet takes its header and data, and on arm64 MIDIPacketNext
// starts the next one at a 4-byte boundary: up to 3 bytes of padding.
std::size_t packetListSize(std::size_t packets, std::size_t dataBytes) {
  return offsetof(MIDIPacketList, packet) + packets * (offsetof(MIDIPacket, data) + 3) + dataBytes;
}

Packet* packetListInit(PacketList* list) { return ours(MIDIPacketListInit(native(list))); }

// Written by hand rather than with MIDIPacketListAdd, which may append the
// data to the previous packet when their time stamps match and neither is
// SysEx: each chunk must leave as a packet of its own, of at most 256 bytes.
// The packet goes after `current`, as MIDIPacketListAdd would place it.
Packet* packetListAdd(PacketList* list, std::size_t listSize, Packet* current, std::uint64_t timeStamp,
                      std::size_t length, const std::uint8_t* data) {
  MIDIPacketList* packets = native(list);
  MIDIPacket* packet = packets->numPackets == 0 ? native(current) : MIDIPacketNext(native(current));
  const auto end = static_cast<std::size_t>(reinterpret_cast<const Byte*>(packet) -
                                            reinterpret_cast<const Byte*>(packets)) +
                   offsetof(MIDIPacket, data) + length;
  if (length > maxPacketData || end > listSize) return nullptr;
  packet->timeStamp = timeStamp;
  packet->length = static_cast<UInt16>(length);
  std::memcpy(packet->data, data, length);
  ++packets->numPackets;
  return ours(packet);
}

void sendPacketList(MIDIPortRef port, MIDIEndpointRef destination, const PacketList* list) {
  MIDISend(port, destination, reinterpret_cast<const MIDIPacketList*>(list));
}

// MIDISend hands each list on at once.
void flushSends() {}

void startReader(void (*reader)()) {
  readerEntry = reader;
  dispatch_async_f(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), nullptr, runReader);
}

void runMainLoop() { CFRunLoopRun(); }

}  // namespace midi
