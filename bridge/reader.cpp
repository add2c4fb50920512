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

// The reader reads once the main thread tells it "ready" is out.
std::promise<void> readyPrinted;
std::future<void> readyOut = readyPrinted.get_future();

void printMissing(std::string_view name) {
  std::string line;
  line.reserve(name.size() + 10);
  line.append("missing: ").append(name).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// No message may wait in the service for input that has not come yet. No
// input is read before "ready" is out: the first read waits for it here,
// with the line buffer made and the service flushed, so that from "ready"
// on the reader has only the read itself to make.
long flushThenRead(char* into, std::size_t room) {
  midi::flushSends();
  readyOut.wait();
  return readInput(into, room);
}

[[noreturn]] void readCommands() {
  readLines(handleLine);
  midi::flushSends();
  std::exit(0);
}

}  // namespace

void readLines(void (*onLine)(std::string_view line)) { splitLines(flushThenRead, onLine); }

void handleLine(std::string_view line) {
  if (!parseLine(validUtf8(line, repaired), command)) return;
  if (const auto endpoint = destination(command.name))
    send(command.bytes, *endpoint);
  else
    printMissing(command.name);
}

void startCommandReader() { midi::startReader(readCommands); }

void letReaderRead() { readyPrinted.set_value(); }
