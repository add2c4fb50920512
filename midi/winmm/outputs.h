// The devices the bridge holds open, and what goes to them: each long
// message waited for until its driver is done with it, a driver that stalls
// reset and its message ended, a device held from its first message until it
// leaves. The rules and why: doc/windows.md, "Sending", "A stalled driver"
// and "Held open".
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <span>

#include "midi/service.h"

namespace winmm {

using Clock = std::chrono::steady_clock;

struct Timing {
  // How long a driver may hold a long message before it has stalled and is
  // reset; as long again after the reset and the buffer is left to it.
  std::chrono::milliseconds stall{5000};
  // How long a device that stalled is given per long message from then on,
  // until it finishes one within that time again: 256 bytes take 82 ms on a
  // MIDI cable.
  std::chrono::milliseconds prompt{250};
};

// The most bytes one long message carries.
inline constexpr std::size_t maxLongMessage = 256;

struct Output;

class Outputs {
 public:
  explicit Outputs(Timing timing = {});
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;
  ~Outputs();

  // One command's pieces, as the sender's framer cut them, to the endpoint's
  // device, opened at the command's first piece where it is not open: a
  // whole message goes as a short message, a piece passed through as a long
  // one. The command holds the lock from its first piece to its end.
  void sendMessage(MIDIEndpointRef endpoint, std::span<const std::uint8_t> message);
  void sendPassThrough(MIDIEndpointRef endpoint, std::span<const std::uint8_t> bytes);
  // Returns whether the command left a handle to a driver that kept its
  // buffer through a reset, for closeReturned to close later.
  bool endCommand();

  // Closes each handle left to its driver whose buffer has come back; returns
  // whether any is still out.
  bool closeReturned();

  // Closes each open device that has left the system or is no longer the
  // device its endpoint stands for.
  void closeDeparted();

  // Closes every open device, once any send under way has ended: what the
  // service does at exit.
  void closeAll();

 private:
  friend class DeviceSink;
  Output* find(MIDIEndpointRef endpoint);
  Output* open(MIDIEndpointRef endpoint);
  void drop(Output* output);
  void retire(Output* output);
  template <typename Send>
  void sendPiece(MIDIEndpointRef endpoint, Send&& send);

  const Timing timing_;
  // Guards the rest: the reader sends, the main loop closes.
  std::mutex lock_;
  std::vector<std::unique_ptr<Output>> open_;
  // Handles whose driver kept a buffer through a reset: it may still write to
  // the buffer and signal the event, so neither is freed until it is done.
  std::vector<std::unique_ptr<Output>> retired_;
  // The command being sent: its device, and whether it was opened again
  // once during the command.
  std::unique_lock<std::mutex> command_{lock_, std::defer_lock};
  MIDIEndpointRef commandTo_ = 0;
  Output* commandOutput_ = nullptr;
  bool reopened_ = false;
  std::size_t retiredBefore_ = 0;
};

}  // namespace winmm
