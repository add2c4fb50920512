// The devices the bridge sends to: a queue for each, drained by a thread of
// its own, so that a device that is slow or stalled costs only its own
// messages' time; each long message waited for until its driver is done
// with it (StallPolicy decides how long); a device held open from its first
// message until it leaves; what is held for all devices bounded by making
// the reader wait. The rules and why: doc/windows.md, "Sending", "A stalled
// driver" and "Held open".
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "midi/service.h"
#include "midi/winmm/device.h"
#include "midi/winmm/stall_policy.h"

namespace winmm {

// The most bytes held for all devices together before the reader waits.
inline constexpr std::size_t defaultHeldBound = 16 * 1024 * 1024;

struct DeviceQueue;

class Outputs {
 public:
  explicit Outputs(Timing timing = {}, std::size_t heldBound = defaultHeldBound);
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;
  ~Outputs();

  // Queues one command's pieces for the endpoint's device, in order: a whole
  // message goes as a short message, a piece passed through as a long one,
  // and the end (no bytes) drops the rest of a command to a device that
  // cannot be opened, with one line on standard error if another program
  // holds it. Returns at once while what is held for all devices is within
  // the bound, else once enough has gone.
  void queue(MIDIEndpointRef endpoint, PieceKind kind, std::span<const std::uint8_t> bytes);

  // Waits until nothing is held, but for devices that have left and those
  // that have taken nothing for Timing::exitGiveUp.
  void drain();

  // Closes each handle left to its driver whose buffer has come back; returns
  // whether any is still out. Wakes the main loop, through `onRetired`, when
  // a handle is left to its driver.
  bool closeReturned();
  void setOnRetired(void (*onRetired)()) { onRetired_ = onRetired; }

  // Closes each open device that has left the system or is no longer the
  // device its endpoint stands for; one busy sending is looked at by its own
  // thread after its current message.
  void closeDeparted();

  // What the service does at exit: drains, stops the devices' threads and
  // closes every device.
  void closeAll();

 private:
  DeviceQueue& queueFor(MIDIEndpointRef endpoint);
  void run(DeviceQueue& destination);
  void serve(DeviceQueue& destination, std::unique_lock<std::mutex>& guard);
  void take(DeviceQueue& destination, std::size_t bytes, Clock::time_point now);

  const Timing timing_;
  const std::size_t heldBound_;
  void (*onRetired_)() = nullptr;
  // Guards the rest: the reader queues, each device's thread sends, the main
  // loop closes.
  std::mutex lock_;
  std::condition_variable roomMade_;  // the reader waits on it for the bound
  std::condition_variable taken_;     // drain waits on it
  std::size_t held_ = 0;  // for all devices, queued or in a driver's hands
  std::vector<std::unique_ptr<DeviceQueue>> queues_;
  // Stopped at exit while inside their driver: joined only when the outputs
  // are destroyed.
  std::vector<std::unique_ptr<DeviceQueue>> abandoned_;
  // Handles whose driver kept a buffer through a reset: it may still write to
  // the buffer and signal the event, so neither is freed until it is done.
  std::vector<std::unique_ptr<Handle>> retired_;
};

}  // namespace winmm
