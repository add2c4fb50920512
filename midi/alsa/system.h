// What the ALSA service asks of the kernel outside alsa-lib's sequencer
// functions: defined in system.cpp and pool.cpp, in tests by tests/alsa/fake.cpp.
#pragma once

#include <string>

namespace alsa {

// A text of /proc/asound, empty where there is none.
std::string readKernelText(const char* path);
// The name a card's driver gave a raw MIDI output substream.
std::string rawSubstreamName(int card, int device, int substream);

// Any client's input pool, which alsa-lib asks only of the caller itself;
// free is -1 for a kernel client, which has no pool.
struct Pool {
  long free;
  long size;
};
Pool inputPool(int sequencerFd, int client);

}  // namespace alsa
