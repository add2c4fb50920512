// The command line format: a destination name, a tab, and hexadecimal byte
// tokens separated by spaces.
#pragma once

#include <cstddef>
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

// The longest name, and the longest payload outside ASCII, a line may carry:
// ICU's case mapping and character breaks count in 32-bit offsets.
inline constexpr std::size_t longestUnicodeText = INT32_MAX;

// Parses one line without its line feed (a CR before it is dropped here); `line`
// must be valid UTF-8. Returns false for a line to be ignored: no tab after the
// name, an empty name or payload, fewer than 2 bytes, or a name, or a payload
// outside ASCII, longer than `longest`. Tokens that are not bytes are dropped.
bool parseLine(std::string_view line, Command& command, std::size_t longest = longestUnicodeText);
