// libFuzzer target: arbitrary bytes through line splitting (in pieces of
// varying size), parsing, resolution against destinations with Unicode names,
// and sending, with setup changes along the way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridge/command.h"
#include "bridge/utf8.h"
#include "bridge/reader.h"
#include "midi/resolver.h"
#include "midi/sender.h"
#include "simulated/simulated.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

void setUp() {
  // handleLine prints "missing: " lines; the fuzzer has no use for them.
  check(std::freopen("/dev/null", "w", stdout) != nullptr);
  simulated::keepRecords(false);
  MIDIClientRef unused;
  midi::clientCreate("Vellodar", handleNotification, &unused);
  for (const char* name : {"Synth", "Ünïcode Synth", "日本語のシンセ", "", "İSTANBUL", "e\u0301cran", "Bus 1", "ß"})
    simulated::addDestination(name, std::string(name) + " Port");
}

// Every line the reader sees is parsed on its own too, and what the parser
// gives must keep its promises.
void checkLine(std::string_view raw) {
  std::string repaired;
  const std::string_view line = validUtf8(raw, repaired);
  check(isValidUtf8(line));
  Command command;
  if (parseLine(line, command)) {
    check(!command.name.empty());
    check(command.name.find('\t') == std::string_view::npos);
    check(command.bytes.size() >= 2);
  }
  handleLine(raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (setUp(), true);
  (void)ready;
  if (size == 0) return 0;
  // The first byte picks how the input is cut into reads and whether the
  // setup changes before it.
  const std::size_t piece = 1 + data[0] % 17;
  if (data[0] & 0x80) simulated::notify(midi::setupChanged);
  std::size_t offset = 1;
  splitLines(
      [&](char* into, std::size_t room) -> long {
        const std::size_t count = std::min({piece, room, size - offset});
        std::copy(data + offset, data + offset + count, into);
        offset += count;
        return static_cast<long>(count);
      },
      checkLine);
  return 0;
}
