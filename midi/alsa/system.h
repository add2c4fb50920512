// What the ALSA service asks of the kernel outside alsa-lib's sequencer
// functions, kept apart so that tests put a model in its place.
#pragma once

#include <string>

namespace alsa {

// Defined in system.cpp and pool.cpp, and by the in-memory sequencer in the
// tests (tests/alsa/fake.cpp): a text of /proc/asound, empty where there is
// none, and the name a card's driver gave a raw MIDI output substream.
std::string readKernelText(const char* path);
std::string rawSubstreamName(int card, int device, int substream);

// The free input cells and the size of any client's input pool, which
// alsa-lib asks only of the caller itself; free is -1 for a kernel client,
// which has no pool of its own.
struct Pool {
  long free;
  long size;
};
Pool inputPool(int sequencerFd, int client);

}  // namespace alsa
