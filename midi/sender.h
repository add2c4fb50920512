// The message sender: delivers one message to one destination through the
// bridge's output port.
#pragma once

#include <cstdint>
#include <span>

#include "midi/service.h"

// The bridge's own client and output port: 0 until start-up creates them;
// outPort is never written once the reader runs, so it needs no lock.
extern MIDIClientRef client;
extern MIDIPortRef outPort;

// Sends the bytes unchanged, in chunks of at most 256 bytes with time stamp
// 0. A message whose chunks fit in one packet list of at most 65,536 bytes
// goes as one list and one send; a longer one as several, in order. A list is
// full of 256-byte chunks (midi::isFullList) only when more of the message
// follows: where the message's last list would be, its last chunk goes as
// two, the last byte alone. Failures are not reported.
void send(std::span<const std::uint8_t> bytes, MIDIEndpointRef endpoint);
