// The ALSA service with the reader in front of it, over the in-memory
// sequencer of the tests (tests/alsa/fake.h), for counting the instructions
// one command costs: run it under `valgrind --tool=callgrind` and divide by
// the commands, leaving out the model's own functions (fakeAlsa::, and the
// alsa-lib calls it defines). Six-byte SysEx commands go to one program that
// reads at once, as in the guest's throughput benchmark, with the service's
// flush every 64 KiB of input, as the reader makes it before each read.
// Prints nothing worth timing.
//   alsa_commands [COMMANDS]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridge/reader.h"
#include "midi/alsa/sequencer.h"
#include "midi/sender.h"
#include "midi/service.h"
#include "tests/alsa/fake.h"

namespace {

void ignore(const midi::Notification&) {}

}  // namespace

int main(int argc, char** argv) {
  const long commands = argc > 1 ? std::atol(argv[1]) : 100000;
  fakeAlsa::reset();
  fakeAlsa::World& world = fakeAlsa::world();
  const int sink = world.addProgram("Stdin Sink");
  world.addInputPort(sink, "Stdin Sink In");
  if (midi::clientCreate("Vellodar", ignore, &client) != 0 || midi::outputPortCreate(client, "Vellodar SysEx", &outPort) != 0)
    return 1;
  // The receiver reads what reached it after every command, as the guest's
  // does on another processor, and takes no turn of the main loop, which
  // the guest's bridge seldom needs while its receiver keeps up.
  world.onWait = [&world] { world.mainLoopWaitsUntil(alsa::sequencer().deliverWaitingAnnouncements(ignore)); };
  // The main loop takes its turn when a held destination's time to be
  // looked at again comes, as the product's does.
  world.mainLoop = [&world] { world.mainLoopWaitsUntil(alsa::sequencer().deliverWaitingAnnouncements(ignore)); };
  const std::string line = "Stdin Sink\tF0 7E 7F 06 01 F7";
  const long perRead = 64 * 1024 / static_cast<long>(line.size() + 1);
  for (long i = 0; i < commands; ++i) {
    handleLine(line);
    // About what a command takes in the guest, so that a receiver's room
    // comes back at its pace.
    world.advance(std::chrono::microseconds(2));
    if (i % perRead == perRead - 1) midi::flushSends();
  }
  midi::flushSends();
  world.settle(std::chrono::seconds(1));
  std::printf("%ld commands, %zu bytes received\n", commands, world.received(world.serialOf({sink, 0})).size());
  return 0;
}
