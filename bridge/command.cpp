#include "bridge/command.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <memory>

namespace {

// Each byte's worth as a hexadecimal digit, or 16 and more for any other.
constexpr auto hexValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(0xFF);
  for (int digit = 0; digit < 16; ++digit) {
    values["0123456789abcdef"[digit]] = static_cast<std::uint8_t>(digit);
    values["0123456789ABCDEF"[digit]] = static_cast<std::uint8_t>(digit);
  }
  return values;
}();

// Appends the token's byte, if it is one: hexadecimal digits after at most
// one sign, worth at most 255, and negative only when zero.
void addToken(std::string_view token, std::uint8_t*& out) {
  const bool negative = !token.empty() && token.front() == '-';
  if (!token.empty() && (negative || token.front() == '+')) token.remove_prefix(1);
  if (token.empty()) return;
  int value = 0;
  for (const char c : token) {
    const int digit = hexValues[static_cast<unsigned char>(c)];
    if (digit >= 16) return;
    value = value * 16 + digit;
    if (value > 255) return;
  }
  if (!negative || value == 0) *out++ = static_cast<std::uint8_t>(value);
}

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
    // Nearly every token is two digits: read those without the general case,
    // with the space after them.
    if (end - at >= 2 && (hexValues[at[0]] | hexValues[at[1]]) < 16 && (end - at == 2 || at[2] == ' ')) {
      *out++ = static_cast<std::uint8_t>(hexValues[at[0]] * 16 + hexValues[at[1]]);
      at += end - at == 2 ? 2 : 3;
      continue;
    }
    const auto* const tokenStart = at;
    for (; at < end && *at != ' '; ++at)
      if (*at >= 0x80) return false;
    addToken(std::string_view(reinterpret_cast<const char*>(tokenStart), at - tokenStart), out);
  }
  return true;
}

// Non-ASCII payloads are split on whole characters (extended grapheme
// clusters), so a space that a combining mark joins is no separator. Returns
// false for a payload too long for the break iterator's offsets.
bool splitUnicodePayload(std::string_view payload, std::size_t longest, std::uint8_t*& out) {
  if (payload.size() > longest) return false;
  UErrorCode status = U_ZERO_ERROR;
  // Building a break iterator costs far more than using one; the reader is
  // the only thread that parses, but tests and fuzzers may use others.
  thread_local std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText text = UTEXT_INITIALIZER;
  utext_openUTF8(&text, payload.data(), static_cast<int64_t>(payload.size()), &status);
  if (U_FAILURE(status) || !characters) {
    utext_close(&text);
    return true;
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
  return true;
}

}  // namespace

bool parseLine(std::string_view line, Command& command, std::size_t longest) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t nameStart = !line.empty() && line.front() != '\t' ? 0 : line.find_first_not_of('\t');
  if (nameStart == std::string_view::npos) return false;
  const std::size_t tab = line.find('\t', nameStart);
  if (tab == std::string_view::npos || tab + 1 == line.size()) return false;
  command.name = line.substr(nameStart, tab - nameStart);
  if (command.name.size() > longest) return false;
  const std::string_view payload = line.substr(tab + 1);
  // Every byte takes a character and a separator, so this is room enough. The
  // storage only grows, and a plain pointer, unlike a vector's, need not be
  // reloaded after every store.
  const std::size_t room = (payload.size() + 1) / 2;
  if (command.storage.size() < room) command.storage.resize(room);
  std::uint8_t* const first = command.storage.data();
  std::uint8_t* out = first;
  if (!splitAsciiPayload(payload, out)) {
    out = first;
    if (!splitUnicodePayload(payload, longest, out)) return false;
  }
  command.bytes = {first, static_cast<std::size_t>(out - first)};
  return command.bytes.size() >= 2;
}
