// Counts the program's allocations: a test that includes this in one source
// file replaces the global operator new of its whole program. GCC cannot see
// that this new and delete pair up.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace allocationCount {
inline std::atomic<std::size_t> allocations = 0;
}

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++allocationCount::allocations;
  if (void* memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
