#include "bridge/reader.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "bridge/command.h"
#include "bridge/process.h"
#include "bridge/utf8.h"
#include "midi/resolver.h"
#include "midi/sender.h"
#include "midi/service.h"

namespace {

// Only the reader thread parses, so one command and one repair buffer serve
// every line without allocating.
Command command;
std::string repaired;

std::promise<void> readyPrinted;
std::future<void> readyOut = readyPrinted.get_future();

void printMissing(std::string_view name) {
  std::string line;
  line.reserve(name.size() + 10);
  line.append("missing: ").append(name).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// No message may wait in the service for input that has not come yet. The
// first read waits here for "ready" to be out, with the line buffer made and
// the service flushed, so that from then on only the read is left to make.
long flushThenRead(char* into, std::size_t room) {
  midi::flushSends();
  readyOut.wait();
  return readInput(into, room);
}

[[noreturn]] void readCommands() {
  splitLines(flushThenRead, handleLine);
  midi::flushSends();
  std::exit(0);
}

}  // namespace

void handleLine(std::string_view line) {
  if (!parseLine(validUtf8(line, repaired), command)) return;
  if (const auto endpoint = destination(command.name))
    send(command.bytes, *endpoint);
  else
    printMissing(command.name);
}

void startCommandReader() { midi::startReader(readCommands); }

void letReaderRead() { readyPrinted.set_value(); }
