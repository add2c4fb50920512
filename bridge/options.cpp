#include "bridge/options.h"

#include <array>
#include <utility>

const char* const usageText =
    "usage: vellodar [-l | --list] [-h | --help] [-V | --version]\n"
    "\n"
    "Without options, reads commands from standard input, one per line: a\n"
    "destination name, a tab, and message bytes in hexadecimal separated by\n"
    "spaces, such as \"Synth<TAB>F0 7E 7F 06 01 F7\". Prints \"ready\" once MIDI is\n"
    "set up, \"missing: NAME\" when a name finds no destination, and nothing for\n"
    "a message sent; exits 0 at the end of input. If MIDI cannot be set up it\n"
    "prints \"error: CoreMIDI unavailable\" and exits 1.\n"
    "\n"
    "  -l, --list     print each destination's display name, a tab and its name\n"
    "  -h, --help     print this text\n"
    "  -V, --version  print the version\n"
    "\n"
    "More in the manual page: man vellodar\n";

Invocation parseArguments(std::span<const char* const> arguments) {
  if (arguments.empty()) return {Mode::bridge, {}};
  static constexpr std::array<std::pair<std::string_view, Mode>, 6> options{{
      {"-l", Mode::list}, {"--list", Mode::list},
      {"-h", Mode::help}, {"--help", Mode::help},
      {"-V", Mode::version}, {"--version", Mode::version},
  }};
  for (const auto& [spelling, mode] : options)
    if (arguments[0] == spelling)
      return arguments.size() == 1 ? Invocation{mode, {}} : Invocation{Mode::usageError, arguments[1]};
  return {Mode::usageError, arguments[0]};
}
