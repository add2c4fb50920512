// One WinMM output device as its thread sends to it: its handle, opened for
// the first piece and again when the device comes back, each piece handed
// to the driver (a long one waited for until the driver is done with it, or
// reset when it stalls, as StallPolicy decides), and what the device is
// owed across handles. Knows nothing of queues or of other devices.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "midi/service.h"
#include "midi/winmm/stall_policy.h"

namespace winmm {

// The most bytes one long message carries.
inline constexpr std::size_t maxLongMessage = 256;

// What a piece held for a device is: a message, a piece passed through, or a command's end.
enum PieceKind : std::uint8_t { shortKind, longKind, endKind };

// A handle to a device and the one long message it may have in its driver's
// hands: header and bytes stay in place for as long as the driver may hold them.
struct Handle {
  HMIDIOUT handle;
  HANDLE done;  // signalled by the driver as it finishes with a buffer
  MIDIHDR header{};
  char data[maxLongMessage];
};

// Closes a handle left to its driver once its buffer has come back, or its
// device has gone (WinMM lets a program close a handle to a device that
// left, whose buffer never comes back); returns whether it was closed.
bool closeIfReturned(Handle& output);

class Device {
 public:
  // `stop` tells a wait for a driver to give up, at exit.
  Device(MIDIEndpointRef endpoint, const Timing& timing, const std::atomic<bool>& stop)
      : endpoint_(endpoint), policy_(timing), stop_(stop) {}
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Sends one piece of a command. A device that cannot be opened has the rest
  // of the command dropped, with a line on standard error if another program
  // holds it. A handle whose driver kept its buffer through a reset moves to
  // `kept`, for the caller to close once the buffer comes back. Returns false
  // if the driver was not ready for the piece and it was dropped.
  bool send(std::uint8_t kind, std::span<const std::uint8_t> bytes, std::vector<std::unique_ptr<Handle>>& kept);

  // Closes the handle if it is no longer to the endpoint's device.
  void closeIfDeparted();
  // Closes the handle, if one is open.
  void close();

 private:
  bool ensureOpen();
  void owedEnd(std::vector<std::unique_ptr<Handle>>& kept);
  void reopen();
  bool notTaken(std::span<const std::uint8_t> bytes, bool reset = false);
  MMRESULT sendLong(std::span<const std::uint8_t> bytes, std::vector<std::unique_ptr<Handle>>& kept);
  StallPolicy::Outcome awaitDone(Handle& output, Clock::time_point offered);

  const MIDIEndpointRef endpoint_;
  StallPolicy policy_;
  const std::atomic<bool>& stop_;
  std::unique_ptr<Handle> output_;
  bool reopened_ = false;     // the device was opened again during this command
  bool skipCommand_ = false;  // the rest of this command is dropped: the device is busy or gone
};

}  // namespace winmm
