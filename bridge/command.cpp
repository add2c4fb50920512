#include "bridge/command.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void addToken(std::string_view token, std::vector<std::uint8_t>& bytes) {
  if (const int value = byteToken(token); value >= 0) bytes.push_back(static_cast<std::uint8_t>(value));
}

void splitAsciiPayload(std::string_view payload, std::vector<std::uint8_t>& bytes) {
  std::size_t start = 0;
  while (start < payload.size()) {
    const std::size_t space = std::min(payload.find(' ', start), payload.size());
    if (space > start) addToken(payload.substr(start, space - start), bytes);
    start = space + 1;
  }
}

// Non-ASCII payloads are split on whole characters (extended grapheme
// clusters), so a space that a combining mark joins is no separator.
void splitUnicodePayload(std::string_view payload, std::vector<std::uint8_t>& bytes) {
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
        addToken(payload.substr(tokenStart, begin - tokenStart), bytes);
      tokenStart = end;
    }
  }
  if (tokenStart < payload.size()) addToken(payload.substr(tokenStart), bytes);
  utext_close(&text);
}

}  // namespace

int byteToken(std::string_view token) {
  bool negative = false;
  if (!token.empty() && (token.front() == '+' || token.front() == '-')) {
    negative = token.front() == '-';
    token.remove_prefix(1);
  }
  if (token.empty()) return -1;
  int value = 0;
  for (char c : token) {
    const int digit = hexDigit(c);
    if (digit < 0) return -1;
    value = value * 16 + digit;
    if (value > 255) return -1;
  }
  return negative && value != 0 ? -1 : value;
}

bool parseLine(std::string_view line, Command& command) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t nameStart = line.find_first_not_of('\t');
  if (nameStart == std::string_view::npos) return false;
  const std::size_t tab = line.find('\t', nameStart);
  if (tab == std::string_view::npos || tab + 1 == line.size()) return false;
  command.name = line.substr(nameStart, tab - nameStart);
  const std::string_view payload = line.substr(tab + 1);
  command.bytes.clear();
  if (isAscii(payload))
    splitAsciiPayload(payload, command.bytes);
  else
    splitUnicodePayload(payload, command.bytes);
  return command.bytes.size() >= 2;
}

bool isValidUtf8(std::string_view text) {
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
