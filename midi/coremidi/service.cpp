// MIDI service on macOS CoreMIDI, with CoreFoundation's run loop and
// Dispatch's global queue.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreMIDI/CoreMIDI.h>
#include <dispatch/dispatch.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "midi/list_framer.h"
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

// A SysEx, and bytes that form no message, go in packets of at most 255
// bytes, a multiple of 3: CoreMIDI's class-compliant USB driver packs SysEx
// into USB-MIDI events of 3 bytes, and sends the 1 or 2 bytes a packet ends
// with as single-byte events that some interfaces drop, losing every 256th
// byte of a long SysEx (juce-framework/JUCE issue 306, krevis/MIDIApps issue
// 59; both mended by the same rounding down).
constexpr std::size_t longestRunPacket = 255;

// Writes the framer's pieces into packets as Apple's documentation of
// MIDIPacket asks: whole messages only, running status spelled out (the
// framer does both), and a SysEx, or a part of one, alone in its packet.
// Whole messages share a packet up to 256 bytes; a pass-through piece has one
// of its own. A list goes out with MIDISend when the next packet would not
// fit in its buffer, and at the end of each list the sender hands on.
class AppleLists final : public midi::FramerSink {
 public:
  void begin(MIDIPortRef port, MIDIEndpointRef destination, Byte* buffer, std::size_t size) {
    port_ = port;
    destination_ = destination;
    list_ = reinterpret_cast<MIDIPacketList*>(buffer);
    end_ = buffer + size;
    current_ = MIDIPacketListInit(list_);
    sharing_ = false;
  }

  void message(std::span<const std::uint8_t> bytes) override {
    if (sharing_ && current_->length + bytes.size() <= midi::maxPacketData &&
        fits(current_->data + current_->length, bytes.size())) {
      std::memcpy(current_->data + current_->length, bytes.data(), bytes.size());
      current_->length = static_cast<UInt16>(current_->length + bytes.size());
      return;
    }
    add(bytes);
    sharing_ = true;
  }

  void passThrough(std::span<const std::uint8_t> bytes) override {
    add(bytes);
    sharing_ = false;
  }

  void send() {
    if (list_->numPackets > 0) MIDISend(port_, destination_, list_);
    current_ = MIDIPacketListInit(list_);
    sharing_ = false;
  }

 private:
  // Written by hand rather than with MIDIPacketListAdd, which may append the
  // data to the previous packet when their time stamps match and neither is
  // SysEx, past 256 bytes and beside bytes that form no message.
  void add(std::span<const std::uint8_t> bytes) {
    MIDIPacket* packet = list_->numPackets == 0 ? current_ : MIDIPacketNext(current_);
    if (!fits(reinterpret_cast<const Byte*>(packet) + offsetof(MIDIPacket, data), bytes.size())) {
      send();
      packet = current_;
    }
    packet->timeStamp = 0;
    packet->length = static_cast<UInt16>(bytes.size());
    std::memcpy(packet->data, bytes.data(), bytes.size());
    ++list_->numPackets;
    current_ = packet;
  }

  bool fits(const Byte* at, std::size_t length) const {
    return reinterpret_cast<std::uintptr_t>(at) + length <= reinterpret_cast<std::uintptr_t>(end_);
  }

  MIDIPortRef port_ = 0;
  MIDIEndpointRef destination_ = 0;
  MIDIPacketList* list_ = nullptr;
  const Byte* end_ = nullptr;
  MIDIPacket* current_ = nullptr;
  bool sharing_ = false;  // the current packet holds whole messages
};

// What is being framed: a message the sender put in several lists goes on in
// the next, so a message that straddles two lists is still sent whole.
struct Framing {
  std::mutex lock;
  AppleLists lists;
  // A packet may not carry running status over from the one before: a
  // message cut short under it goes with its status spelled out too.
  midi::ListFramer framer{longestRunPacket, midi::CutShort::withStatus};
};
Framing& framing = *new Framing;

// The most bytes the framer holds at the end of a list: a run one byte short
// of a packet, and a message short of one byte, its status spelled out.
constexpr std::size_t mostHeld = longestRunPacket - 1 + 2;

// Room for every packet `bytes` could become, each a byte of its own with its
// status spelled out, up to the largest list CoreMIDI takes; a few bytes'
// list lives on the stack.
template <typename Use>
void withListBuffer(std::size_t bytes, Use&& use) {
  const std::size_t size = std::min(midi::packetListSize(bytes, 2 * bytes), midi::maxPacketListSize);
  alignas(MIDIPacketList) Byte small[1024];
  std::unique_ptr<Byte[]> large;
  if (size > sizeof small) large.reset(new Byte[size]);
  use(large ? large.get() : small, large ? size : sizeof small);
}

// Sends what the framer holds from the last list.
void finishHeld() {
  const auto held = framing.framer.held();
  if (!held) return;
  withListBuffer(mostHeld, [&](Byte* buffer, std::size_t size) {
    framing.lists.begin(held->port, held->destination, buffer, size);
    framing.framer.finish(framing.lists);
    framing.lists.send();
  });
}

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

// The sender's list is in CoreMIDI's layout, but it is only what the
// sender hands over: sendPacketList cuts its bytes into messages and sends
// them in lists of its own. Written by hand rather than with
// MIDIPacketListAdd, which may merge chunks: each chunk stays a packet of
// its own, at most 256 bytes, as the sender counts them.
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

// One list in, as many lists out as the packets need: one while they fit in
// 64 KiB.
void sendPacketList(MIDIPortRef port, MIDIEndpointRef destination, const PacketList* list) {
  const MIDIPacketList* in = reinterpret_cast<const MIDIPacketList*>(list);
  std::lock_guard guard(framing.lock);
  const midi::Place place{port, destination};
  const auto held = framing.framer.held();
  if (held && *held != place) finishHeld();
  std::size_t dataBytes = 0;
  const MIDIPacket* packet = &in->packet[0];
  for (UInt32 i = 0; i < in->numPackets; ++i, packet = MIDIPacketNext(packet)) dataBytes += packet->length;
  withListBuffer(dataBytes + (held ? mostHeld : 0), [&](Byte* buffer, std::size_t size) {
    framing.lists.begin(port, destination, buffer, size);
    framing.framer.begin(place, framing.lists);
    packet = &in->packet[0];
    for (UInt32 i = 0; i < in->numPackets; ++i, packet = MIDIPacketNext(packet))
      framing.framer.put({packet->data, packet->length});
    framing.framer.end();
    framing.lists.send();
  });
}

// A message that filled its list to the limit and ended there is held until
// now; every other list goes on at once.
void flushSends() {
  std::lock_guard guard(framing.lock);
  finishHeld();
}

void startReader(void (*reader)()) {
  readerEntry = reader;
  dispatch_async_f(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), nullptr, runReader);
}

void runMainLoop() { CFRunLoopRun(); }

}  // namespace midi
