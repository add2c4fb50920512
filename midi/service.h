// The MIDI service operations the bridge needs. Each platform defines all of
// them in a folder of its own, which the build chooses: midi/alsa (Linux),
// midi/coremidi (macOS), midi/winmm (Windows), and tests/simulated (the tests'
// in-memory service). Those without a reader's queue of their own take
// midi/reader_thread.cpp with them.
//
// A command's bytes are cut into messages once, by the sender (midi/sender.h)
// with midi/framer.h, and each service is handed whole messages and pieces
// of SysEx, never bytes to cut again: ALSA turns each into an event, WinMM
// into a short message or a buffer, CoreMIDI into packets of the packet lists
// it builds itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "midi/framer.h"

// The service's references to the bridge's client, its output port and a
// destination. 0 is what `client` and `outPort` hold before creation. These
// match the platform's own typedefs where it has them, so they may coexist.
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

// Creates the output port other software sees. Returns 0 on success and
// fills in *port.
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

// How the sender's framer treats a message cut short, which each service
// chooses: CoreMIDI's packets may not carry running status from one to the
// next, so it has one cut short under running status spelled out.
extern const CutShort cutShort;

// One command to one destination, cut into pieces once by the sender with
// midi::Framer and handed on in order, through the bridge's output port.
// A whole message, 1 to 3 bytes, its status spelled out.
void sendMessage(MIDIPortRef port, MIDIEndpointRef destination, std::span<const std::uint8_t> message);
// A SysEx or a piece of one, or bytes that form no message, as they came:
// 1 to maxPieceBytes, shaped as midi/framer.h says. A longer run comes in
// several pieces, one after another, all but its last of maxPieceBytes;
// `place` says whether a piece goes on the run of the one before and
// whether the next goes on its own.
void sendPassThrough(MIDIPortRef port, MIDIEndpointRef destination, std::span<const std::uint8_t> bytes,
                     RunPlace place);
// Every piece of the command has been handed on. A service that gathers a
// command's pieces sends them here (CoreMIDI: its packet lists). Failures
// are not reported.
void endCommand(MIDIPortRef port, MIDIEndpointRef destination);

// A service may hold sends back to hand them on together. This hands on
// whatever it holds; the reader calls it before it waits for more input and
// before the process exits, so no message waits for input that has not come.
void flushSends();

// Starts `reader` on a thread of its own and returns at once.
void startReader(void (*reader)());

// Runs the main thread's loop, in which notifications are delivered, for the
// rest of the process.
void runMainLoop();

}  // namespace midi
