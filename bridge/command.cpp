#include "bridge/command.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace {

// Reads one token a character at a time, so the common ASCII path can split
// and read in the same pass.
struct TokenReader {
  int value = 0;  // -1 once the token cannot be a byte
  bool started = false;
  bool negative = false;
  bool digits = false;

  static constexpr int hexDigit(unsigned char c) {
    if (static_cast<unsigned>(c - '0') < 10u) return c - '0';
    const unsigned folded = (c | 0x20u) - 'a';
    return folded < 6u ? static_cast<int>(folded) + 10 : -1;
  }

  void take(char c) {
    if (!started) {
      started = true;
      if (c == '+' || c == '-') {
        negative = c == '-';
        return;
      }
    }
    const int digit = hexDigit(static_cast<unsigned char>(c));
    value = (digit < 0 || value < 0) ? -1 : value * 16 + digit;
    if (value > 255) value = -1;
    digits = true;
  }

  int result() const { return digits && value >= 0 && !(negative && value != 0) ? value : -1; }
};

void addToken(std::string_view token, std::uint8_t*& out) {
  TokenReader reader;
  for (const char c : token) reader.take(c);
  if (const int value = reader.result(); value >= 0) *out++ = static_cast<std::uint8_t>(value);
}

// Each byte's worth as a hexadecimal digit, or 16 and more for any other.
constexpr auto hexValues = [] {
  std::array<std::uint8_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    const int digit = TokenReader::hexDigit(static_cast<unsigned char>(c));
    values[c] = static_cast<std::uint8_t>(digit >= 0 ? digit : 0xFF);
  }
  return values;
}();

// Splits and reads an ASCII payload in one pass, writing the bytes from
// `out` on. Returns false at the first byte outside ASCII.
bool splitAsciiPayload(std::string_view payload, std::uint8_t*& out) {
  const auto* at = reinterpret_cast<const unsigned char*>(payload.data());
  const auto* const end = at + payload.size();
  while (at < end) {
    if (*at == ' ') {
      ++at;
      continue;
    }
    // Nearly every token is two digits: read those without the general case.
    if (end - at >= 2 && (hexValues[at[0]] | hexValues[at[1]]) < 16 && (end - at == 2 || at[2] == ' ')) {
      *out++ = static_cast<std::uint8_t>(hexValues[at[0]] * 16 + hexValues[at[1]]);
      at += 2;
      continue;
    }
    TokenReader token;
    for (; at < end && *at != ' '; ++at) {
      if (*at >= 0x80) return false;
      token.take(static_cast<char>(*at));
    }
    if (const int value = token.result(); value >= 0) *out++ = static_cast<std::uint8_t>(value);
  }
  return true;
}

// Non-ASCII payloads are split on whole characters (extended grapheme
// clusters), so a space that a combining mark joins is no separator.
void splitUnicodePayload(std::string_view payload, std::uint8_t*& out) {
  UErrorCode status = U_ZERO_ERROR;
  // Building a break iterator costs far more than using one; the reader is
  // the only thread that parses, but tests and fuzzers may use others.
  thread_local std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText text = UTEXT_INITIALIZER;
  utext_openUTF8(&text, payload.data(), static_cast<int64_t>(payload.size()), &status);
  if (U_FAILURE(status) || !characters) {
    utext_close(&text);
    return;
  }
  characters->setText(&text, status);
  std::size_t tokenStart = 0;
  for (int32_t begin = characters->first(), end = characters->next(); end != icu::BreakIterator::DONE;
       begin = end, end = characters->next()) {
    if (end - begin == 1 && payload[begin] == ' ') {
      if (static_cast<std::size_t>(begin) > tokenStart)
        addToken(payload.substr(tokenStart, begin - tokenStart), out);
      tokenStart = end;
    }
  }
  if (tokenStart < payload.size()) addToken(payload.substr(tokenStart), out);
  utext_close(&text);
}


bool isAscii(std::string_view text) {
  // Eight bytes at a time: nearly every line is ASCII.
  std::uint64_t seen = 0;
  const char* at = text.data();
  std::size_t left = text.size();
  for (; left >= 8; at += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    seen |= word;
  }
  for (; left > 0; ++at, --left) seen |= static_cast<unsigned char>(*at);
  return (seen & 0x8080808080808080ull) == 0;
}

}  // namespace

bool parseLine(std::string_view line, Command& command) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t nameStart = !line.empty() && line.front() != '\t' ? 0 : line.find_first_not_of('\t');
  if (nameStart == std::string_view::npos) return false;
  const std::size_t tab = line.find('\t', nameStart);
  if (tab == std::string_view::npos || tab + 1 == line.size()) return false;
  command.name = line.substr(nameStart, tab - nameStart);
  const std::string_view payload = line.substr(tab + 1);
  // Every byte takes a character and a separator after it, so this is room
  // enough. The storage only grows: no allocation unless a payload is longer
  // than any before, and the bytes are written through a plain pointer,
  // which the compiler need not reload after every store as it would a
  // vector's.
  const std::size_t room = (payload.size() + 1) / 2;
  if (command.storage.size() < room) command.storage.resize(room);
  std::uint8_t* const first = command.storage.data();
  std::uint8_t* out = first;
  if (!splitAsciiPayload(payload, out)) {
    out = first;
    splitUnicodePayload(payload, out);
  }
  command.bytes = {first, static_cast<std::size_t>(out - first)};
  return command.bytes.size() >= 2;
}

bool isValidUtf8(std::string_view text) {
  if (isAscii(text)) return true;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  for (int64_t i = 0; i < length;) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

void repairUtf8(std::string& text) {
  if (isValidUtf8(text)) return;
  std::string repaired;
  repaired.reserve(text.size() + 8);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  for (int64_t i = 0; i < length;) {
    const int64_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0)
      repaired += "\xEF\xBF\xBD";
    else
      repaired.append(text, start, i - start);
  }
  text.swap(repaired);
}
