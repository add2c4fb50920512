// startReader where the platform has no queue to run the reader on (ALSA, WinMM,
// the simulated service): a detached thread, as the reader runs until exit.
#include <thread>

#include "midi/service.h"

namespace midi {

void startReader(void (*reader)()) { std::thread(reader).detach(); }

}  // namespace midi
