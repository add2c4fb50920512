// The command line format: a destination name, a tab, and hexadecimal byte
// tokens separated by spaces.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct Command {
  std::string_view name;                // a view into the parsed line
  std::span<const std::uint8_t> bytes;  // a view into storage, until the next parse
  std::vector<std::uint8_t> storage;    // reused from line to line
};

// Parses one line without its line feed (a CR before it is dropped here).
// `line` must be valid UTF-8. Returns false for a line to be ignored: no tab
// after the name, an empty name or payload, or fewer than 2 bytes. Tokens
// that are not bytes are dropped.
bool parseLine(std::string_view line, Command& command);

// Whether the text is well-formed UTF-8; an ASCII text is found so at once.
bool isValidUtf8(std::string_view text);

// Replaces each maximal ill-formed UTF-8 subsequence with U+FFFD, so that
// every name the bridge prints is valid UTF-8.
void repairUtf8(std::string& text);
