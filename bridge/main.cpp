#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridge/options.h"
#include "bridge/process.h"
#include "bridge/reader.h"
#include "midi/resolver.h"
#include "midi/sender.h"
#include "midi/service.h"

namespace {

[[noreturn]] void midiUnavailable() {
  std::fputs("error: CoreMIDI unavailable\n", stdout);
  std::exit(1);
}

void startMidi() {
  if (midi::clientCreate("Vellodar", handleNotification, &client) != 0) midiUnavailable();
  if (midi::outputPortCreate(client, "Vellodar SysEx", &outPort) != 0) midiUnavailable();
}

void printDestinations() {
  std::string line;
  for (const DestinationNames& names : destinationNames()) {
    line.assign(names.displayName).append("\t").append(names.name).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  // A host that closes our standard output still gets its messages sent.
  prepareStandardStreams();
  const Invocation invocation = parseArguments({argv + 1, argv + argc});
  switch (invocation.mode) {
    case Mode::help:
      std::fputs(usageText, stdout);
      return 0;
    case Mode::version:
      std::fputs("vellodar " VELLODAR_VERSION "\n", stdout);
      return 0;
    case Mode::usageError:
      std::fprintf(stderr, "vellodar: unexpected argument: %.*s (see vellodar --help)\n",
                   static_cast<int>(invocation.offending.size()), invocation.offending.data());
      return 2;
    case Mode::list:
    case Mode::bridge:
      break;
  }
  startMidi();
  if (invocation.mode == Mode::list) {
    printDestinations();
    return 0;
  }
  startCommandReader();
  std::fputs("ready\n", stdout);
  letReaderRead();
  midi::runMainLoop();
  return 0;
}
