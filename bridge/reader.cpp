#include "bridge/reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <utility>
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

// The reader's start: it tells the main thread once it has rehearsed, and
// reads once the main thread tells it "ready" is out.
std::promise<void> rehearsed;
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

// The rehearsal's input, of the same type as flushThenRead so that the same
// line splitting runs: one line, then the end.
long rehearsalInput(char* into, std::size_t room) {
  static constexpr std::string_view line = "Vellodar\t90 3C 64\n";
  static bool given = false;
  if (std::exchange(given, true) || room < line.size()) return 0;
  std::memcpy(into, line.data(), line.size());
  return static_cast<long>(line.size());
}

// handleLine's steps, with a resolution that finds nothing and a send cut
// for no destination.
void rehearseLine(std::string_view line) {
  if (!parseLine(validUtf8(line, repaired), command)) return;
  rehearseResolution();
  rehearseSend(command.bytes);
}

// The code a command runs is run once before "ready", on this thread, with
// nothing read, sent, printed or remembered: its first run costs many times
// any after it (the thread's memory arena made, and in an emulator the code
// translated), which the host's first command would pay otherwise.
[[noreturn]] void readCommands() {
  splitLines(rehearsalInput, rehearseLine);
  rehearsed.set_value();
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

void startCommandReader() {
  std::future<void> done = rehearsed.get_future();
  midi::startReader(readCommands);
  done.wait();
}

void letReaderRead() { readyPrinted.set_value(); }
