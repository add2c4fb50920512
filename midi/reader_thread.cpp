// startReader for every service whose platform offers no queue of its own to
// run the reader on (ALSA, WinMM, the simulated service): a thread of its own,
// never joined, as the reader runs for the rest of the process.
#include <thread>

#include "midi/service.h"

namespace midi {

void startReader(void (*reader)()) { std::thread(reader).detach(); }

}  // namespace midi
