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

// Cuts the bytes with midi::Framer (pieces of at most maxPieceBytes, as the
// service's cutShort asks), hands each piece to the service in order, then
// calls endCommand. Running status ends with the command; an empty command
// sends nothing. Called from the reader's thread only; failures are not reported.
void send(std::span<const std::uint8_t> bytes, MIDIEndpointRef endpoint);
