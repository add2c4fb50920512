// The devices the bridge holds open, and what goes to them. Many Windows MIDI
// drivers let one program at a time open a device, so a device is opened for
// the first message to it and closed once nothing has gone to it for
// idleTime: other software can have it between the host's bursts.
#pragma once

#include <chrono>

#include "midi/service.h"

namespace winmm {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::duration idleTime = std::chrono::seconds(1);

// Sends a packet list's bytes to the endpoint's device, cut into short and
// long messages (framing.h); running status holds within the list. Each long
// message is prepared, sent, waited for until the driver marks it done and
// unprepared before anything else goes: the driver's "done" is Windows' flow
// control. The device is opened first where it is not open, and only once it
// has shown to be the device the endpoint stands for. A device another
// program holds drops the message with a line on standard error naming the
// destination; a device that is gone drops it silently. Returns whether a
// device was opened, which moves the time closeIdle is next due.
bool sendList(MIDIEndpointRef endpoint, const midi::PacketList* list, Clock::time_point now);

// Closes each device to which nothing has been sent for idleTime by `now`.
// Returns when the next open device falls idle, or Clock::time_point::max()
// when none is open.
Clock::time_point closeIdle(Clock::time_point now);

}  // namespace winmm
