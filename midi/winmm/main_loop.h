// The WinMM service's main loop, turn by turn, so that tests can drive it
// with a clock of their own.
#pragma once

#include "midi/winmm/outputs.h"

namespace winmm {

// Delivers the setup changes posted since the last turn to the notification
// handler, on the calling thread, and closes the devices idle at `now`.
// Returns when the next turn is due; a send that opens a device, or a change
// posted, may make it due earlier.
Clock::time_point turnMainLoop(Clock::time_point now);

}  // namespace winmm
