// Test-only declarations, from Apple's public CoreMIDI documentation.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

typedef UInt32 MIDIObjectRef;
typedef MIDIObjectRef MIDIClientRef;
typedef MIDIObjectRef MIDIPortRef;
typedef MIDIObjectRef MIDIEndpointRef;
typedef UInt64 MIDITimeStamp;
typedef SInt32 MIDINotificationMessageID;
enum {
  kMIDIMsgSetupChanged = 1,
  kMIDIMsgObjectAdded = 2,
  kMIDIMsgObjectRemoved = 3,
  kMIDIMsgPropertyChanged = 4,
  kMIDIMsgThruConnectionsChanged = 5,
};

struct MIDINotification {
  MIDINotificationMessageID messageID;
  UInt32 messageSize;
};

typedef void (*MIDINotifyProc)(const MIDINotification* message, void* refCon);

// Apple declares both structures 4-packed. On arm64 MIDIPacketNext starts
// each packet at the next 4-byte boundary; on x86-64 right after the previous
// one's data, at any byte, which that hardware reads unaligned. The tests
// build the x86-64 layout with FAKE_COREMIDI_X86_64 and declare it 1-packed:
// the offsets stay the same, and a packet at any byte is then an object the
// compiler, and UndefinedBehaviorSanitizer, accept where it is.
#ifdef FAKE_COREMIDI_X86_64
#pragma pack(push, 1)
#else
#pragma pack(push, 4)
#endif
struct MIDIPacket {
  MIDITimeStamp timeStamp;
  UInt16 length;
  Byte data[256];
};
struct MIDIPacketList {
  UInt32 numPackets;
  MIDIPacket packet[1];
};
#pragma pack(pop)

// The packet after `pkt` in its list.
inline MIDIPacket* MIDIPacketNext(const MIDIPacket* pkt) {
  const uintptr_t end = reinterpret_cast<uintptr_t>(pkt->data + pkt->length);
#ifdef FAKE_COREMIDI_X86_64
  return reinterpret_cast<MIDIPacket*>(end);
#else
  return reinterpret_cast<MIDIPacket*>((end + 3) & ~uintptr_t{3});
#endif
}

extern "C" {
extern const CFStringRef kMIDIPropertyName;
extern const CFStringRef kMIDIPropertyDisplayName;
OSStatus MIDIClientCreate(CFStringRef name, MIDINotifyProc notifyProc, void* notifyRefCon, MIDIClientRef* outClient);
OSStatus MIDIOutputPortCreate(MIDIClientRef client, CFStringRef portName, MIDIPortRef* outPort);
ItemCount MIDIGetNumberOfDestinations(void);
MIDIEndpointRef MIDIGetDestination(ItemCount destIndex0);
OSStatus MIDIObjectGetStringProperty(MIDIObjectRef obj, CFStringRef propertyID, CFStringRef* str);
MIDIPacket* MIDIPacketListInit(MIDIPacketList* pktlist);
MIDIPacket* MIDIPacketListAdd(MIDIPacketList* pktlist, ByteCount listSize, MIDIPacket* curPacket, MIDITimeStamp time,
                              ByteCount nData, const Byte* data);
OSStatus MIDISend(MIDIPortRef port, MIDIEndpointRef dest, const MIDIPacketList* pktlist);
}
