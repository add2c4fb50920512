// The Win32 event functions behind include/windows.h, for the native build:
// events as Microsoft documents them, auto-reset or manual-reset.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct Event {
  std::mutex lock;
  std::condition_variable signalled;
  bool manualReset;
  bool set;
};

constexpr DWORD infinite = 0xFFFFFFFF;

}  // namespace

extern "C" {

HANDLE WINAPI CreateEventW(void*, BOOL bManualReset, BOOL bInitialState, LPCWSTR) {
  return new Event{{}, {}, bManualReset != FALSE, bInitialState != FALSE};
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
  auto* event = static_cast<Event*>(hEvent);
  {
    std::lock_guard guard(event->lock);
    event->set = true;
  }
  event->signalled.notify_all();
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  auto* event = static_cast<Event*>(hHandle);
  std::unique_lock guard(event->lock);
  const auto isSet = [&] { return event->set; };
  if (dwMilliseconds == infinite)
    event->signalled.wait(guard, isSet);
  else if (!event->signalled.wait_for(guard, std::chrono::milliseconds(dwMilliseconds), isSet))
    return WAIT_TIMEOUT;
  if (!event->manualReset) event->set = false;
  return WAIT_OBJECT_0;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
  delete static_cast<Event*>(hObject);
  return TRUE;
}

}  // extern "C"
