// MIDI service on macOS CoreMIDI, with CoreFoundation's run loop and
// Dispatch's global queue.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreMIDI/CoreMIDI.h>
#include <dispatch/dispatch.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "midi/service.h"

namespace {

midi::NotificationHandler handler = nullptr;
void (*readerEntry)() = nullptr;

// The C callback rather than MIDIClientCreateWithBlock: it needs neither the
// Blocks extension nor an Objective-C runtime. CoreMIDI calls it on the run
// loop of the thread that made the client, the main thread.
// An endpoint that comes, goes or is renamed may be announced only as an
// object added, removed or property changed, without a setup change; each may
// make a remembered name wrong, so each counts as a setup change.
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

void runReader(void*) { readerEntry(); }

// A SysEx, and bytes that form no message, go in packets of at most 255
// bytes, a multiple of 3: CoreMIDI's class-compliant USB driver packs SysEx
// into USB-MIDI events of 3 bytes and sends the 1 or 2 bytes a packet ends
// with as single-byte events, which some interfaces drop (doc/macos.md).
constexpr std::size_t longestRunPacket = 255;
// The most data bytes Apple lets one packet carry.
constexpr std::size_t maxPacketData = 256;
// The largest list one MIDISend is given.
constexpr std::size_t maxListBytes = 65536;

// Writes one command's pieces into packets as Apple documents MIDIPacket:
// whole messages only, running status spelled out (the framer does both), and
// a SysEx or part of one alone in its packet. Whole messages share a packet up
// to 256 bytes; a run is re-cut into packets of longestRunPacket, as a framer
// with that longest run would cut it. A command goes in one MIDISend at its
// end, in more only when it outgrows one list of maxListBytes. The list is one
// buffer made once; only the reader's thread sends, so nothing is locked.
class AppleLists {
 public:
  AppleLists() : current_(MIDIPacketListInit(list())) {}

  void message(MIDIPortRef port, MIDIEndpointRef destination, std::span<const std::uint8_t> bytes) {
    to(port, destination);
    flushRun();
    if (sharing_ && current_->length + bytes.size() <= maxPacketData &&
        fits(current_->data + current_->length, bytes.size())) {
      std::memcpy(current_->data + current_->length, bytes.data(), bytes.size());
      current_->length = static_cast<UInt16>(current_->length + bytes.size());
      return;
    }
    add(bytes);
    sharing_ = true;
  }

  void passThrough(MIDIPortRef port, MIDIEndpointRef destination, std::span<const std::uint8_t> bytes,
                   midi::RunPlace place) {
    to(port, destination);
    if (!place.goesOn) flushRun();
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t taken = std::min(longestRunPacket - runLength_, bytes.size() - at);
      std::memcpy(run_ + runLength_, bytes.data() + at, taken);
      runLength_ += taken;
      at += taken;
      if (runLength_ == longestRunPacket) flushRun();
    }
    if (!place.more) flushRun();
  }

  void endCommand() {
    flushRun();
    send();
  }

 private:
  MIDIPacketList* list() { return reinterpret_cast<MIDIPacketList*>(buffer_); }

  // Pieces for another destination than the last one's still go to theirs.
  void to(MIDIPortRef port, MIDIEndpointRef destination) {
    if (port == port_ && destination == destination_) return;
    endCommand();
    port_ = port;
    destination_ = destination;
  }

  void flushRun() {
    if (runLength_ == 0) return;
    add({run_, runLength_});
    runLength_ = 0;
    sharing_ = false;
  }

  void send() {
    if (list()->numPackets > 0) MIDISend(port_, destination_, list());
    current_ = MIDIPacketListInit(list());
    sharing_ = false;
  }

  // Written by hand rather than with MIDIPacketListAdd, which may append the
  // data to the previous packet when their time stamps match and neither is
  // SysEx, past 256 bytes and beside bytes that form no message.
  void add(std::span<const std::uint8_t> bytes) {
    MIDIPacket* packet = list()->numPackets == 0 ? current_ : MIDIPacketNext(current_);
    if (!fits(reinterpret_cast<const Byte*>(packet) + offsetof(MIDIPacket, data), bytes.size())) {
      send();
      packet = current_;
    }
    packet->timeStamp = 0;
    packet->length = static_cast<UInt16>(bytes.size());
    std::memcpy(packet->data, bytes.data(), bytes.size());
    ++list()->numPackets;
    current_ = packet;
  }

  bool fits(const Byte* at, std::size_t length) const {
    return reinterpret_cast<std::uintptr_t>(at) + length <= reinterpret_cast<std::uintptr_t>(buffer_ + maxListBytes);
  }

  MIDIPortRef port_ = 0;
  MIDIEndpointRef destination_ = 0;
  MIDIPacket* current_;
  bool sharing_ = false;  // the current packet holds whole messages
  std::uint8_t run_[longestRunPacket];  // the run's bytes not yet in a packet
  std::size_t runLength_ = 0;
  // A packet's header beyond the list's bytes: where the next packet would
  // begin in a full list is worked out before fits() turns it down, and
  // pointer arithmetic must stay inside the array.
  alignas(MIDIPacketList) Byte buffer_[maxListBytes + sizeof(MIDIPacket)];
};

// Made once, before the reader runs, and never destroyed: the process exits
// from the reader.
AppleLists& lists = *new AppleLists;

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

// A packet may not carry running status over from the one before: a
// message cut short under it goes with its status spelled out too.
const CutShort cutShort = CutShort::withStatus;

void sendMessage(MIDIPortRef port, MIDIEndpointRef destination, std::span<const std::uint8_t> message) {
  lists.message(port, destination, message);
}

void sendPassThrough(MIDIPortRef port, MIDIEndpointRef destination, std::span<const std::uint8_t> bytes,
                     RunPlace place) {
  lists.passThrough(port, destination, bytes, place);
}

void endCommand(MIDIPortRef, MIDIEndpointRef) { lists.endCommand(); }

// Every command has gone to CoreMIDI by its end: nothing waits here.
void flushSends() {}

void startReader(void (*reader)()) {
  readerEntry = reader;
  dispatch_async_f(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), nullptr, runReader);
}

void runMainLoop() { CFRunLoopRun(); }

}  // namespace midi
