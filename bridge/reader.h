// The command reader on standard input.
#pragma once

#include <cstring>
#include <string_view>
#include <vector>

// Starts the command reader on a thread of its own, which waits for
// letReaderRead before it reads standard input.
void startCommandReader();
// Lets the reader read, once "ready" is printed: it then handles every line of
// standard input in order and exits the process with status 0.
void letReaderRead();

// Handles one line as read, without its line feed: resolves and sends, or
// prints "missing: " and the name.
void handleLine(std::string_view line);

// Calls onLine with each line readSome gives, without its line feed; a last
// line without one counts too. readSome(into, room) fills up to `room` bytes
// and returns how many, 0 at the end, or a negative number on an error, which
// counts as the end. Memory grows only with the longest line.
template <typename ReadSome>
void splitLines(ReadSome&& readSome, void (*onLine)(std::string_view line)) {
  std::vector<char> buffer(64 * 1024);
  std::size_t filled = 0;
  for (;;) {
    if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
    const auto got = readSome(buffer.data() + filled, buffer.size() - filled);
    if (got <= 0) break;
    const char* start = buffer.data();
    const char* const end = buffer.data() + filled + got;
    const char* scanFrom = buffer.data() + filled;
    while (const char* feed = static_cast<const char*>(std::memchr(scanFrom, '\n', end - scanFrom))) {
      onLine(std::string_view(start, feed - start));
      start = scanFrom = feed + 1;
    }
    filled = end - start;
    std::memmove(buffer.data(), start, filled);
  }
  if (filled > 0) onLine(std::string_view(buffer.data(), filled));
}
