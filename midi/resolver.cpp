#include "midi/resolver.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

DestinationCache& cache = *new DestinationCache;
std::mutex& lock = *new std::mutex;

namespace {

// The character that ends just before `at`, and its length in bytes.
UChar32 characterBefore(std::string_view text, std::size_t at, std::size_t& length) {
  const std::size_t back = std::min<std::size_t>(at, U8_MAX_LENGTH);
  const char* window = text.data() + at - back;
  auto i = static_cast<std::int32_t>(back);
  UChar32 c;
  U8_PREV(window, 0, i, c);
  length = back - static_cast<std::size_t>(i);
  return c;
}

// The character that begins at `at`, and its length in bytes.
UChar32 characterAt(std::string_view text, std::size_t at, std::size_t& length) {
  const char* window = text.data() + at;
  const auto ahead = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - at, U8_MAX_LENGTH));
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT(window, i, ahead, c);
  length = static_cast<std::size_t>(i);
  return c;
}

// The nearest character before `at`, or from `at` on, that is not
// case-ignorable: what a mapping that depends on context (the final sigma)
// looks past the case-ignorable ones to see. Empty at the end of the text.
std::string_view contextBefore(std::string_view text, std::size_t at) {
  for (std::size_t length; at > 0; at -= length)
    if (!u_hasBinaryProperty(characterBefore(text, at, length), UCHAR_CASE_IGNORABLE))
      return text.substr(at - length, length);
  return {};
}

std::string_view contextAfter(std::string_view text, std::size_t at) {
  for (std::size_t length; at < text.size(); at += length)
    if (!u_hasBinaryProperty(characterAt(text, at, length), UCHAR_CASE_IGNORABLE)) return text.substr(at, length);
  return {};
}

// The root locale keeps the mapping the same for every user (no Turkish
// dotless i, for one).
bool appendLower(std::string_view text, std::string& lowered, icu::Edits* edits) {
  icu::StringByteSink<std::string> sink(&lowered);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink,
                            edits, status);
  return U_SUCCESS(status);
}

}  // namespace

std::string lowercase(std::string_view text, std::size_t piece) {
  std::string lowered(text);
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
  }
  lowered.clear();
  // Room in each piece for a character of context on either side.
  piece = std::min(piece, longestIcuText - 2 * U8_MAX_LENGTH);
  if (text.size() <= piece) return appendLower(text, lowered, nullptr) ? lowered : std::string(text);
  for (std::size_t at = 0; at < text.size();) {
    // Cut between characters where the bytes allow it.
    std::size_t length = std::min(text.size() - at, piece);
    while (at + length < text.size() && length > 0 && U8_IS_TRAIL(text[at + length])) --length;
    if (length == 0) length = std::min(text.size() - at, std::max<std::size_t>(piece, 1));
    // ICU sees the piece with the characters the whole would show it on
    // either side, and its mapping of those is left out, so that each piece
    // maps as it does within the whole.
    const std::string_view before = contextBefore(text, at);
    std::string window(before);
    window.append(text.substr(at, length)).append(contextAfter(text, at + length));
    std::string mapped;
    icu::Edits edits;
    if (!appendLower(window, mapped, &edits)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    icu::Edits::Iterator map = edits.getFineIterator();
    const std::int32_t begin = map.destinationIndexFromSourceIndex(static_cast<std::int32_t>(before.size()), status);
    const std::int32_t end =
        map.destinationIndexFromSourceIndex(static_cast<std::int32_t>(before.size() + length), status);
    if (U_FAILURE(status)) return std::string(text);
    lowered.append(mapped, static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
    at += length;
  }
  return lowered;
}

std::string displayName(MIDIEndpointRef endpoint) {
  return midi::stringProperty(endpoint, midi::Property::displayName);
}

std::string plainName(MIDIEndpointRef endpoint) {
  return midi::stringProperty(endpoint, midi::Property::name);
}

namespace {

bool containsEither(const std::string& candidate, const std::string& wanted) {
  return !candidate.empty() &&
         (candidate.find(wanted) != std::string::npos || wanted.find(candidate) != std::string::npos);
}

// Calls visit(endpoint) for each destination in the service's order, until
// it returns false.
template <typename Visit>
void forEachDestination(Visit&& visit) {
  const std::size_t count = midi::destinationCount();
  for (std::size_t index = 0; index < count; ++index)
    if (!visit(midi::destinationAt(index))) return;
}

std::optional<MIDIEndpointRef> scan(const std::string& wanted) {
  std::optional<MIDIEndpointRef> exact, fallback;
  forEachDestination([&](MIDIEndpointRef endpoint) {
    const std::array<std::string, 2> candidates{lowercase(displayName(endpoint)),
                                                lowercase(plainName(endpoint))};
    if (candidates[0] == wanted || candidates[1] == wanted) exact = endpoint;
    if (!fallback && (containsEither(candidates[0], wanted) || containsEither(candidates[1], wanted)))
      fallback = endpoint;
    return !exact;
  });
  return exact ? exact : fallback;
}

// The entry the last command found, guarded by `lock` and forgotten with
// the cache: a run of commands mostly names one destination, which is then
// compared, not hashed. A node of the cache stays where it is until erased.
const DestinationCache::value_type* lastHit = nullptr;

}  // namespace

std::optional<MIDIEndpointRef> destination(std::string_view name) {
  std::lock_guard guard(lock);
  if (lastHit != nullptr && lastHit->first == name) return lastHit->second;
  if (auto hit = cache.find(name); hit != cache.end()) {
    lastHit = &*hit;
    return hit->second;
  }
  const std::optional<MIDIEndpointRef> found = scan(lowercase(name));
  if (found) lastHit = &*cache.emplace(name, *found).first;
  return found;
}

void rehearseResolution() {
  std::lock_guard guard(lock);
  std::string_view name = "\t";
  scan(lowercase(name));
  // The cache's first insertion makes its buckets: the entry goes again
  // before anyone else may look.
  const MIDIEndpointRef none = 0;
  cache.erase(cache.emplace(name, none).first);
}

std::vector<DestinationNames> destinationNames() {
  // The service's list of destinations is shared with resolutions.
  std::lock_guard guard(lock);
  std::vector<DestinationNames> names;
  forEachDestination([&](MIDIEndpointRef endpoint) {
    names.push_back({displayName(endpoint), plainName(endpoint)});
    return true;
  });
  return names;
}

void handleNotification(const midi::Notification& notification) {
  if (notification.messageID != midi::setupChanged) return;
  std::lock_guard guard(lock);
  lastHit = nullptr;
  cache.clear();
}
