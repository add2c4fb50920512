// Controls of an in-memory CoreMIDI of our own, written from Apple's public
// documentation, so that the CoreMIDI service runs in tests on any system.
// Its MIDIPacketListAdd models what CoreMIDI is reported to do: data added
// with the time stamp of the previous packet goes into that packet unless
// either is SysEx.
#pragma once

#include <CoreMIDI/CoreMIDI.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fakeCoreMIDI {

struct SentPacket {
  MIDITimeStamp timeStamp;
  std::vector<std::uint8_t> data;
};

struct Send {
  MIDIPortRef port;
  MIDIEndpointRef destination;
  std::vector<SentPacket> packets;
};

// Forgets destinations and sends.
void reset();
// Offers a destination; an empty text means the endpoint lacks that property.
MIDIEndpointRef addDestination(const std::string& displayName, const std::string& name);
// Calls the client's notification procedure as CoreMIDI would.
void notify(MIDINotificationMessageID id);
std::vector<Send> sends();
// The packets of a list as MIDISend would read them.
std::vector<SentPacket> packetsOf(const MIDIPacketList* list);
// CFStrings created and not yet released.
long liveStrings();

}  // namespace fakeCoreMIDI
