// Controls of an in-memory CoreMIDI of our own, written from Apple's public
// documentation, so that the CoreMIDI service runs in tests on any system.
// Its MIDIPacketListAdd models what CoreMIDI is reported to do: data added
// with the time stamp of the previous packet goes into that packet unless
// either is SysEx. Its MIDISend reads a list by the layout the declarations
// were built for (arm64's, or x86-64's with FAKE_COREMIDI_X86_64) on its own,
// not through MIDIPacketNext, as the system would, and refuses a list that
// breaks Apple's rules for MIDIPacket (see rejections).
#pragma once

#include <CoreMIDI/CoreMIDI.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sent.h"

namespace fakeCoreMIDI {

using recorded::Send;
using recorded::SentPacket;

// Forgets destinations, sends and calls.
void reset();
// Offers a destination; an empty text means the endpoint lacks that property.
MIDIEndpointRef addDestination(const std::string& displayName, const std::string& name);
// Calls the client's notification procedure as CoreMIDI would.
void notify(MIDINotificationMessageID id);
std::vector<Send> sends();
// The packets of a list as MIDISend reads them.
std::vector<SentPacket> packetsOf(const MIDIPacketList* list);
// Why MIDISend refused each list it refused since reset, which it delivered
// nowhere: a list over 65,536 bytes, or a packet that is empty, holds more
// than 256 bytes, uses running status, splits a message, or puts a SysEx or
// bytes that form no message beside anything else.
std::vector<std::string> rejections();
// Calls of MIDIPacketListAdd since reset.
int packetListAddCalls();
// With `only`, MIDISend counts its calls and does nothing else, so that it
// allocates nothing; reset ends it.
void countSendsOnly(bool only);
// Calls of MIDISend since reset.
std::size_t sendCalls();
// CFStrings created and not yet released.
long liveStrings();

}  // namespace fakeCoreMIDI
