// The MIDI service operations the bridge needs. Each platform defines all of
// them in a folder of its own, which the build chooses: midi/alsa (Linux),
// midi/coremidi (macOS), midi/winmm (Windows), and tests/simulated (the tests'
// in-memory service). Those whose platform has no queue to run the reader on
// take midi/reader_thread.cpp with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "midi/framer.h"

// References to the bridge's client, its output port and a destination (0
// before creation): the platform's own types where it has them, so both may be declared.
using MIDIClientRef = std::uint32_t;
using MIDIPortRef = std::uint32_t;
using MIDIEndpointRef = std::uint32_t;

namespace midi {

// What the service tells the notification handler: an identifier and the
// size of the record. Identifier 1 means the MIDI setup has changed.
struct Notification {
  std::int32_t messageID;
  std::uint32_t messageSize;
};
inline constexpr std::int32_t setupChanged = 1;

using NotificationHandler = void (*)(const Notification&);

// Creates the bridge's client. From then on `handler` is called on the main
// thread, while runMainLoop runs, whenever the MIDI setup changes. Returns 0
// on success and fills in *client; anything else means MIDI is unavailable.
int clientCreate(const char* name, NotificationHandler handler, MIDIClientRef* client);

// Creates the output port other software sees; returns 0 and fills in *port.
int outputPortCreate(MIDIClientRef client, const char* name, MIDIPortRef* port);

// The destinations as they stand now. destinationAt takes an index from 0 to
// destinationCount() - 1, as counted by the latest destinationCount call.
std::size_t destinationCount();
MIDIEndpointRef destinationAt(std::size_t index);

enum class Property { displayName, name };

// The property's text, or empty text when the endpoint has none.
std::string stringProperty(MIDIEndpointRef endpoint, Property property);

// The most bytes one piece carries: a SysEx leaves in pieces of at most this
// many, on every system (an ALSA event, a WinMM buffer, a CoreMIDI packet).
inline constexpr std::size_t maxPieceBytes = 256;

// How the sender's framer passes on a message cut short: each service
// chooses what its packets allow.
extern const CutShort cutShort;

// One command to one destination comes as these calls, in order, through the
// bridge's output port, cut once by the sender with midi::Framer. Failures
// are not reported.
// A whole message, 1 to 3 bytes, its status spelled out.
void sendMessage(MIDIPortRef port, MIDIEndpointRef destination, std::span<const std::uint8_t> message);
// A SysEx or a piece of one, or bytes that form no message, as they came:
// 1 to maxPieceBytes, shaped as midi/framer.h says. A longer run comes in
// several pieces, all but the last of maxPieceBytes; `place` says where
// this one stands in its run.
void sendPassThrough(MIDIPortRef port, MIDIEndpointRef destination, std::span<const std::uint8_t> bytes,
                     RunPlace place);
// The command is complete: a service that gathers its pieces sends them now
// (CoreMIDI its packet lists).
void endCommand(MIDIPortRef port, MIDIEndpointRef destination);

// Sends whatever the service holds back to send together. The reader calls
// it before it waits for input and before exit, so no message waits for
// input that has not come.
void flushSends();

// Starts `reader` on a thread of its own and returns at once.
void startReader(void (*reader)());

// Runs the main thread's loop, in which notifications are delivered, for the
// rest of the process.
void runMainLoop();

}  // namespace midi
