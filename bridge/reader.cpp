#include "bridge/reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/command.h"
#include "bridge/process.h"
#include "bridge/utf8.h"
#include "midi/resolver.h"
#include "midi/sender.h"
#include "midi/service.h"

namespace {

void printMissing(std::string_view name) {
  std::string line;
  line.reserve(name.size() + 10);
  line.append("missing: ").append(name).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// No message may wait in the service for input that has not come yet.
long flushThenRead(char* into, std::size_t room) {
  midi::flushSends();
  return readInput(into, room);
}

}  // namespace

void readLines(void (*onLine)(std::string_view line)) { splitLines(flushThenRead, onLine); }

void handleLine(std::string_view line) {
  // Only the reader thread parses, so one command and one repair buffer serve
  // every line without allocating.
  static Command command;
  static std::string repaired;
  if (!parseLine(validUtf8(line, repaired), command)) return;
  if (const auto endpoint = destination(command.name))
    send(command.bytes, *endpoint);
  else
    printMissing(command.name);
}

void readCommands() {
  readLines(handleLine);
  midi::flushSends();
  std::exit(0);
}
