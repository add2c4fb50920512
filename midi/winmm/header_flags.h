// A MIDIHDR's flags, which the driver writes from its own thread while the
// sender reads them: accessed atomically. libc++ gained std::atomic_ref only
// in version 19; GCC and clang, which it goes with, have the builtins.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <atomic>

namespace winmm {

#if defined(__cpp_lib_atomic_ref)
inline DWORD loadFlags(MIDIHDR& header) {
  return std::atomic_ref<DWORD>(header.dwFlags).load(std::memory_order_acquire);
}
inline void storeFlags(MIDIHDR& header, DWORD flags) {
  std::atomic_ref<DWORD>(header.dwFlags).store(flags, std::memory_order_release);
}
#else
inline DWORD loadFlags(MIDIHDR& header) { return __atomic_load_n(&header.dwFlags, __ATOMIC_ACQUIRE); }
inline void storeFlags(MIDIHDR& header, DWORD flags) { __atomic_store_n(&header.dwFlags, flags, __ATOMIC_RELEASE); }
#endif

}  // namespace winmm
