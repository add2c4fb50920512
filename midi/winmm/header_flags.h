// A MIDIHDR's flags, which the driver writes from its own thread while the
// sender reads them: accessed atomically. libc++ gained std::atomic_ref only
// in version 19; GCC and clang, which it goes with, have the builtins.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <atomic>

namespace winmm {

inline DWORD loadFlags(MIDIHDR& header) {
#if defined(__cpp_lib_atomic_ref)
  return std::atomic_ref<DWORD>(header.dwFlags).load(std::memory_order_acquire);
#else
  return __atomic_load_n(&header.dwFlags, __ATOMIC_ACQUIRE);
#endif
}

inline void storeFlags(MIDIHDR& header, DWORD flags) {
#if defined(__cpp_lib_atomic_ref)
  std::atomic_ref<DWORD>(header.dwFlags).store(flags, std::memory_order_release);
#else
  __atomic_store_n(&header.dwFlags, flags, __ATOMIC_RELEASE);
#endif
}

}  // namespace winmm
