#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "bridge/reader.h"
#include "midi/resolver.h"
#include "midi/sender.h"
#include "midi/service.h"

namespace {

[[noreturn]] void midiUnavailable() {
  std::fputs("error: CoreMIDI unavailable\n", stdout);
  std::exit(1);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  // A host that closes our standard output still gets its messages sent; the
  // status lines it no longer reads are dropped rather than ending the bridge.
  std::signal(SIGPIPE, SIG_IGN);
  if (midi::clientCreate("Vellodar", handleNotification, &client) != 0) midiUnavailable();
  if (midi::outputPortCreate(client, "Vellodar SysEx", &outPort) != 0) midiUnavailable();
  std::fputs("ready\n", stdout);
  midi::startReader(readCommands);
  midi::runMainLoop();
  return 0;
}
