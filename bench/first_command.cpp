// What the host's first command costs against those after it, natively,
// over the tests' in-memory sequencer: the ALSA service, the resolver, the
// sender and the parser as the reader runs them, in a fresh process. The
// first command's time is printed beside the median of the next 999, its
// floor; run it a few times.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bridge/reader.h"
#include "midi/resolver.h"
#include "midi/sender.h"
#include "midi/service.h"
#include "tests/alsa/fake.h"

int main() {
  fakeAlsa::reset();
  fakeAlsa::World& world = fakeAlsa::world();
  const int synth = world.addProgram("Synth");
  world.addInputPort(synth, "Synth In");
  if (midi::clientCreate("Vellodar", handleNotification, &client) != 0 ||
      midi::outputPortCreate(client, "Vellodar SysEx", &outPort) != 0)
    return 1;
  std::vector<double> micros;
  for (int i = 0; i < 1000; ++i) {
    const auto start = std::chrono::steady_clock::now();
    handleLine("Synth In\tF0 7E 7F 06 01 F7");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin() + 1, micros.end());
  std::printf("first command %.1f us, later ones %.2f us (median)\n", micros[0], micros[500]);
  return 0;
}
