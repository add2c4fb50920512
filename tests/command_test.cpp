#include <gtest/gtest.h>

#include <optional>

#include "bridge/command.h"
#include "bridge/utf8.h"

namespace {

struct Parsed {
  std::string name;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Parsed&) const = default;
};

// The reader's path for one line: invalid UTF-8 is repaired, then parsed.
std::optional<Parsed> parse(std::string_view line, std::size_t longest = longestUnicodeText) {
  std::string repaired;
  Command command;
  if (!parseLine(validUtf8(line, repaired), command, longest)) return std::nullopt;
  return Parsed{std::string(command.name), {command.bytes.begin(), command.bytes.end()}};
}

void PrintTo(const Parsed& parsed, std::ostream* out) {
  *out << '"' << parsed.name << "\" [";
  for (auto byte : parsed.bytes) *out << ' ' << std::hex << int(byte);
  *out << " ]";
}

struct Case {
  const char* what;
  std::string line;
  std::optional<Parsed> expected;
};

const std::optional<Parsed> ignored;

const Case cases[] = {
    {"empty line", "", ignored},
    {"no tab", "Synth F0 F7", ignored},
    {"one byte", "Synth\tF0", ignored},
    {"two bytes", "Synth\tF0 F7", Parsed{"Synth", {0xF0, 0xF7}}},
    {"leading tabs skipped", "\t\tSynth\tF0 F7", Parsed{"Synth", {0xF0, 0xF7}}},
    {"only tabs before a name", "\t\tF0 F7", ignored},
    {"line of only tabs", "\t\t\t", ignored},
    {"doubled tab puts a tab in the first token", "Synth\t\tF0 F7", ignored},
    {"trailing tab is payload", "Synth\t", ignored},
    {"tab inside the payload ends up in a token", "Synth\tF0 7E 7F 06 01 F7\t99",
     Parsed{"Synth", {0xF0, 0x7E, 0x7F, 0x06, 0x01}}},
    {"lower case and runs of spaces", "Synth\t  f0   7e f7  ", Parsed{"Synth", {0xF0, 0x7E, 0xF7}}},
    {"0x prefix and values over 255 dropped", "Synth\t0xF0 100 F0 F7", Parsed{"Synth", {0xF0, 0xF7}}},
    {"signs", "Synth\t+F0 -0 -1 F7", Parsed{"Synth", {0xF0, 0x00, 0xF7}}},
    {"sign without digits, minus zeros", "Synth\t+ - -00 +ff", Parsed{"Synth", {0x00, 0xFF}}},
    {"leading zeros", "Synth\t000F0 0000000000ff", Parsed{"Synth", {0xF0, 0xFF}}},
    {"other characters in tokens", "Synth\tF_0 G0 F0 1.0 F7 ++1", Parsed{"Synth", {0xF0, 0xF7}}},
    {"CR LF loses its CR", "Synth\tF0 F7\r", Parsed{"Synth", {0xF0, 0xF7}}},
    {"name keeps spaces and case", "  My SYNTH \tF0 F7", Parsed{"  My SYNTH ", {0xF0, 0xF7}}},
    {"non-ASCII name", "Sÿnth 日本\tF0 F7", Parsed{"Sÿnth 日本", {0xF0, 0xF7}}},
    {"non-ASCII token dropped", "Synth\tF0 ü F7", Parsed{"Synth", {0xF0, 0xF7}}},
    {"space joined by a combining mark separates nothing", "Synth\tF0 \u0301 7E F7",
     Parsed{"Synth", {0x7E, 0xF7}}},
    {"combining mark after a token's last digit", "Synth\tF0\u0301 7E F7", Parsed{"Synth", {0x7E, 0xF7}}},
    {"invalid UTF-8 in the name", "Syn\xFFth\tF0 F7", Parsed{"Syn\uFFFDth", {0xF0, 0xF7}}},
    {"invalid UTF-8 in the payload", "Synth\tF0 \xC3 7E\xE2\x82 F7", Parsed{"Synth", {0xF0, 0xF7}}},
    {"NUL inside the name", std::string("Syn\0th\tF0 F7", 12), Parsed{std::string("Syn\0th", 6), {0xF0, 0xF7}}},
};

TEST(ParseLine, FollowsTheCommandGrammar) {
  for (const Case& c : cases) EXPECT_EQ(parse(c.line), c.expected) << c.what;
}

// ICU counts in 32-bit offsets: a longer name, or a longer payload outside
// ASCII, is refused whole rather than cut at offsets that wrapped. An ASCII
// payload never meets ICU, so it has no such limit.
TEST(ParseLine, RefusesANameOrAPayloadOutsideAsciiTooLongForIcu) {
  const std::string line = "Synth\tF0 \u00FC 7E F7";  // a payload of 11 bytes
  EXPECT_EQ(parse(line, 11), (Parsed{"Synth", {0xF0, 0x7E, 0xF7}}));
  EXPECT_EQ(parse(line, 10), ignored);
  EXPECT_EQ(parse("Synth\tF0 7E 7F F7", 5), (Parsed{"Synth", {0xF0, 0x7E, 0x7F, 0xF7}}));
  EXPECT_EQ(parse("Synth\tF0 7E 7F F7", 4), ignored);
}

}  // namespace
