// Peak resident memory of a waited-for child, in KiB.
#pragma once

#include <sys/resource.h>

// Linux reports ru_maxrss in KiB, macOS in bytes.
inline long peakMemoryKiB(const rusage& usage) {
#ifdef __APPLE__
  return usage.ru_maxrss / 1024;
#else
  return usage.ru_maxrss;
#endif
}
