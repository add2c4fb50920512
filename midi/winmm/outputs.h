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

#include "midi/list_framer.h"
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

  // Sends a packet list's bytes to the endpoint's device, opening it first
  // where it is not open. Returns whether a handle was left to a driver that
  // kept its buffer through a reset, for closeReturned to close later.
  // A full list's unfinished end waits for the next list to the same device
  // (midi/list_framer.h).
  bool send(MIDIEndpointRef endpoint, const midi::PacketList* list);

  // Sends what a full list ended with, unfinished; returns as send does.
  bool flush();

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
  void finishHeld();

  const Timing timing_;
  // Guards the rest: the reader sends, the main loop closes.
  std::mutex lock_;
  std::vector<std::unique_ptr<Output>> open_;
  // Handles whose driver kept a buffer through a reset: it may still write to
  // the buffer and signal the event, so neither is freed until it is done.
  std::vector<std::unique_ptr<Output>> retired_;
  // The command being sent, cut into messages across its lists.
  midi::ListFramer framer_{maxLongMessage};
};

}  // namespace winmm
