// The WinMM service's main loop, turn by turn, so that tests can drive it
// with a clock and outputs of their own.
#pragma once

#include "midi/winmm/outputs.h"

namespace winmm {

// The devices the service sends to, with Windows' timing.
Outputs& serviceOutputs();

// Wakes the main loop for a turn.
void wakeMainLoop();

// Delivers a change of the device list (watch.h) to the notification
// handler, on the calling thread, after closing the devices that left; closes
// the handles whose driver has handed back a buffer it kept. Returns when the
// next turn is due; a wake may make it due earlier.
Clock::time_point turnMainLoop(Outputs& outputs, Clock::time_point now);

// The handler turnMainLoop delivers changes to.
void setChangeHandler(midi::NotificationHandler handler);

}  // namespace winmm
