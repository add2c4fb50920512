// The message sender: delivers one command to one destination through the
// bridge's output port.
#pragma once

#include <cstdint>
#include <span>

#include "midi/service.h"

// The bridge's own client and output port: 0 until start-up creates them;
// outPort is never written once the reader runs, so it needs no lock.
extern MIDIClientRef client;
extern MIDIPortRef outPort;

// Cuts the bytes into messages and SysEx pieces of at most maxPieceBytes with
// midi::Framer, as the service's cutShort asks, hands each to the service in
// order (sendMessage, sendPassThrough), then ends the command (endCommand).
// Running status holds within the command and ends with it; a message the
// command cuts short goes as bytes that form no message. Nothing is handed
// on for no bytes. Called from the reader's thread only. Failures are not
// reported.
void send(std::span<const std::uint8_t> bytes, MIDIEndpointRef endpoint);
