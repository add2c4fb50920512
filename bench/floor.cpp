// The floor for the end-to-end benchmark: reads the same lines the bridge
// reads and parses the same hexadecimal bytes, and does nothing else.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main() {
  std::vector<char> buffer(64 * 1024);
  std::size_t filled = 0;
  unsigned long checksum = 0;
  unsigned char bytes[512];
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer.data() + filled, buffer.size() - filled);
    if (got <= 0) break;
    const char* start = buffer.data();
    const char* end = start + filled + got;
    while (const char* feed = static_cast<const char*>(std::memchr(start, '\n', end - start))) {
      const char* tab = static_cast<const char*>(std::memchr(start, '\t', feed - start));
      std::size_t count = 0;
      int value = -1;
      for (const char* c = tab ? tab + 1 : feed; c <= feed; ++c) {
        const int digit = *c >= '0' && *c <= '9' ? *c - '0' : *c >= 'A' && *c <= 'F' ? *c - 'A' + 10 : -1;
        if (digit >= 0) {
          value = (value < 0 ? 0 : value * 16) + digit;
        } else if (value >= 0) {
          if (count < sizeof bytes) bytes[count++] = static_cast<unsigned char>(value);
          value = -1;
        }
      }
      for (std::size_t i = 0; i < count; ++i) checksum += bytes[i];
      start = feed + 1;
    }
    filled = end - start;
    std::memmove(buffer.data(), start, filled);
  }
  std::printf("%lu\n", checksum);
  return 0;
}
