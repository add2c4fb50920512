#include "bridge/utf8.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace {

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

bool isValidUtf8(std::string_view text) {
  if (isAscii(text)) return true;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  for (int64_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string_view validUtf8(std::string_view text, std::string& repaired) {
  if (isValidUtf8(text)) return text;
  repaired.clear();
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
  return repaired;
}
