#include "midi/resolver.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

DestinationCache& cache = *new DestinationCache;
std::mutex& lock = *new std::mutex;

std::string lowercase(std::string_view text, std::size_t piece) {
  std::string lowered(text);
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
  }
  lowered.clear();
  icu::StringByteSink<std::string> sink(&lowered);
  for (std::string_view rest = text; !rest.empty();) {
    // Cut between characters where the bytes allow it.
    std::size_t length = std::min(rest.size(), piece);
    while (length < rest.size() && length > 0 && U8_IS_TRAIL(rest[length])) --length;
    if (length == 0) length = std::min(rest.size(), std::max<std::size_t>(piece, 1));
    UErrorCode status = U_ZERO_ERROR;
    // The root locale keeps the mapping the same for every user (no Turkish
    // dotless i, for one).
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(rest.data(), static_cast<int32_t>(length)), sink, nullptr,
                              status);
    if (U_FAILURE(status)) return std::string(text);
    rest.remove_prefix(length);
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

}  // namespace

std::optional<MIDIEndpointRef> destination(std::string_view name) {
  std::lock_guard guard(lock);
  if (auto hit = cache.find(name); hit != cache.end()) return hit->second;
  const std::optional<MIDIEndpointRef> found = scan(lowercase(name));
  if (found) cache.emplace(name, *found);
  return found;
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
  cache.clear();
}
