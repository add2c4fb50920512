#include "bridge/reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/command.h"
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

}  // namespace

void readLines(int fd, void (*onLine)(std::string_view line)) {
  splitLines(
      [fd](char* into, std::size_t room) {
        midi::flushSends();
        for (;;) {
          const ssize_t got = ::read(fd, into, room);
          if (got >= 0 || errno != EINTR) return got;
        }
      },
      onLine);
}

void handleLine(std::string_view line) {
  // Only the reader thread parses, so one command and one repair buffer serve
  // every line without allocating.
  static Command command;
  static std::string repaired;
  if (!isValidUtf8(line)) {
    repaired.assign(line);
    repairUtf8(repaired);
    line = repaired;
  }
  if (!parseLine(line, command)) return;
  if (const auto endpoint = destination(command.name))
    send(command.bytes, *endpoint);
  else
    printMissing(command.name);
}

void readCommands() {
  readLines(STDIN_FILENO, handleLine);
  midi::flushSends();
  std::exit(0);
}
