// Watching the device list for devices that come and go: Windows' device
// interface notifications where it has them, for the interface classes MIDI
// devices arrive under, and the list compared with the last one where it has
// not. A notification may come before WinMM lists the device it announces, so
// after one the list is compared for a while too.
#pragma once

#include <chrono>

namespace winmm {

using Clock = std::chrono::steady_clock;

// Starts watching; `wake` is called, on Windows' notification thread, when a
// notification comes.
void startWatching(void (*wake)());

// Whether the device list changed by `now`: a notification came since the
// last call, or the list differs from the one last seen while it is compared.
bool devicesChanged(Clock::time_point now);

// When devicesChanged next compares the list; time_point::max() when it
// waits for a notification.
Clock::time_point nextLook();

}  // namespace winmm
