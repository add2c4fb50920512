// The destination resolver: turns a destination name into an endpoint,
// forgiving case, preferring an exact name to a partial one, and remembering
// what it found until the MIDI setup changes.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "midi/service.h"

// FNV-1a: names are short, and a hit is hashed on every command.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return static_cast<std::size_t>(hash);
  }
};

using DestinationCache = std::unordered_map<std::string, MIDIEndpointRef, NameHash, std::equal_to<>>;

// Every successful resolution, keyed by the name exactly as the command gave
// it; emptied by a setup change. Guarded by `lock`, held for a whole
// resolution, service calls included. Neither is destroyed: exit may come from
// the reader while the main thread still delivers notifications.
extern DestinationCache& cache;
extern std::mutex& lock;

// The endpoint the name finds, or none. A cached name is answered without
// asking the service whether its endpoint still exists.
std::optional<MIDIEndpointRef> destination(std::string_view name);

// Each destination's display name and name, in the order `destination` scans them.
struct DestinationNames {
  std::string displayName;
  std::string name;
};
std::vector<DestinationNames> destinationNames();

// The endpoint's display name or name, empty when it has none.
std::string displayName(MIDIEndpointRef endpoint);
std::string plainName(MIDIEndpointRef endpoint);

// The client's notification handler: a setup change empties `cache`, others do nothing.
void handleNotification(const midi::Notification& notification);

// `text` with the Unicode lowercase mapping applied, the same in every locale;
// a text too long for ICU's 32-bit offsets is left as it is.
std::string lowercase(std::string_view text);
