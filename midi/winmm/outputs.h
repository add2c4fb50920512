// The devices the bridge holds open, and what goes to them. Many Windows MIDI
// drivers let one program at a time open a device, so a device is opened for
// the first message to it and closed once nothing has gone to it for
// idleTime: other software can have it between the host's bursts.
#pragma once

#include <atomic>
#include <chrono>

#include "midi/service.h"

namespace winmm {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::duration idleTime = std::chrono::seconds(1);

// How long a driver may hold a long message before it is taken to have
// stalled and is reset; as long again after the reset and the buffer is
// given up on with its device (sendList). Tests shorten it.
inline std::atomic<std::chrono::milliseconds> stallTime{std::chrono::milliseconds(5000)};

// Sends a packet list's bytes to the endpoint's device, cut into short and
// long messages (midi/framer.h); running status holds within the list. Each long
// message is prepared, sent, waited for until the driver marks it done and
// unprepared before anything else goes: the driver's "done" is Windows' flow
// control. A buffer the driver keeps through a reset is left to it, never
// freed, and its handle is no longer used. The device is opened first where
// it is not open, and only once it has shown to be the device the endpoint
// stands for. A handle WinMM no longer knows (the device was unplugged, and
// may be back) is dropped and the device opened once more. A device another
// program holds drops the message with a line on standard error naming the
// destination; a device that is gone drops it silently. Returns whether a
// device was opened, which moves the time closeIdle is next due. The idle
// time counts from when the send ends.
bool sendList(MIDIEndpointRef endpoint, const midi::PacketList* list);

// Closes each device to which nothing has been sent for idleTime by `now`.
// Returns when the next open device falls idle, or Clock::time_point::max()
// when none is open.
Clock::time_point closeIdle(Clock::time_point now);

// Closes every open device, once any send under way has ended: what the
// service does at exit and on a setup change.
void closeAll();

}  // namespace winmm
