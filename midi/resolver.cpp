#include "midi/resolver.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

DestinationCache& cache = *new DestinationCache;
std::mutex& lock = *new std::mutex;

namespace {

bool containsEither(const std::string& candidate, const std::string& wanted) {
  return !candidate.empty() &&
         (candidate.find(wanted) != std::string::npos || wanted.find(candidate) != std::string::npos);
}

// Calls visit(endpoint) for each destination in the service's order until it returns false.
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

std::string lowercase(std::string_view text) {
  std::string lowered(text);
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
  }
  // The reader refuses a name too long for ICU; a destination's name that long stays as it is.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return lowered;
  lowered.clear();
  icu::StringByteSink<std::string> sink(&lowered);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale ("") maps the same for every user (no Turkish dotless i, for one).
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink,
                            nullptr, status);
  return U_SUCCESS(status) ? lowered : std::string(text);
}

std::string displayName(MIDIEndpointRef endpoint) {
  return midi::stringProperty(endpoint, midi::Property::displayName);
}

std::string plainName(MIDIEndpointRef endpoint) {
  return midi::stringProperty(endpoint, midi::Property::name);
}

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
