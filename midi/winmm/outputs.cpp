// Queueing for, opening, sending to and closing WinMM output devices.
#include "midi/winmm/outputs.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "midi/winmm/devices.h"
#include "midi/winmm/header_flags.h"
#include "midi/winmm/piece_queue.h"

namespace winmm {

// A handle to a device, and the one long message it may have in its
// driver's hands: header and bytes stay in place for as long as the driver
// may hold them.
struct Output {
  HMIDIOUT handle;
  HANDLE done;  // signalled by the driver as it finishes with a buffer
  MIDIHDR header{};
  char data[maxLongMessage];
};

}  // namespace winmm

namespace {

using winmm::Clock;
using winmm::Output;

// The step a wait for a driver is taken in at most.
constexpr auto waitStep = std::chrono::milliseconds(100);

void reportBusy(MIDIEndpointRef endpoint) {
  std::fprintf(stderr, "vellodar: %s is in use by another program: message dropped\n",
               winmm::lastKnownName(endpoint).c_str());
}

void closeOutput(const Output& output) {
  midiOutClose(output.handle);
  CloseHandle(output.done);
}

bool isDone(MIDIHDR& header) { return (winmm::loadFlags(header) & MHDR_DONE) != 0; }

// What WinMM answers for a handle whose device has gone.
bool isGone(MMRESULT result) { return result == MMSYSERR_NODRIVER || result == MMSYSERR_INVALHANDLE; }

constexpr std::uint8_t endOfExclusive[] = {0xF7};

enum class Opened { open, busy, missing };

// The number looked up may belong to another device by the time it is
// opened, if devices came and went in between: what was opened is checked,
// and the lookup made once more. A device found busy is looked up again too,
// as the number may have moved onto another program's device.
std::unique_ptr<Output> openDevice(MIDIEndpointRef endpoint, Opened& why) {
  why = Opened::missing;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::optional<UINT> number = winmm::deviceNumber(endpoint);
    if (!number) return nullptr;
    const HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (done == nullptr) return nullptr;
    HMIDIOUT handle = nullptr;
    const MMRESULT result = midiOutOpen(&handle, *number, reinterpret_cast<DWORD_PTR>(done), 0, CALLBACK_EVENT);
    if (result == MMSYSERR_NOERROR && winmm::isDevice(handle, endpoint)) {
      auto output = std::make_unique<Output>();
      output->handle = handle;
      output->done = done;
      why = Opened::open;
      return output;
    }
    if (result == MMSYSERR_NOERROR) midiOutClose(handle);
    CloseHandle(done);
    if (result == MMSYSERR_ALLOCATED && winmm::deviceNumber(endpoint) == number) {
      why = Opened::busy;
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

namespace winmm {

// A device's queue and what its thread knows of it. The queue, `held`,
// `busy`, `lastTaken`, `lookAgain` and `stop` are guarded by the outputs'
// lock; the rest is its thread's alone, but `output` while it is not busy,
// when the main loop may close it.
struct Destination {
  Destination(MIDIEndpointRef endpoint, const Timing& timing) : endpoint(endpoint), policy(timing) {}

  const MIDIEndpointRef endpoint;
  PieceQueue queue;
  std::size_t held = 0;
  Clock::time_point lastTaken;
  bool busy = false;       // its thread is sending the front piece, without the lock
  bool lookAgain = false;  // the devices changed: is the handle still this device's?
  std::atomic<bool> stop = false;
  std::condition_variable wake;
  std::thread thread;

  StallPolicy policy;
  std::unique_ptr<Output> output;
  // The command being sent: whether the device was opened again during it,
  // and whether its rest is dropped, the device being busy or gone.
  bool reopened = false;
  bool skipCommand = false;
};

// Sends one piece to a destination's device, on the destination's thread
// and without the outputs' lock. A handle whose driver kept its buffer
// through a reset is handed back in `kept`, for the outputs to close once
// the buffer comes back.
class PieceSender {
 public:
  explicit PieceSender(Destination& destination) : destination_(destination), policy_(destination.policy) {}

  std::vector<std::unique_ptr<Output>> kept;

  void send(std::uint8_t kind, std::span<const std::uint8_t> bytes) {
    Destination& d = destination_;
    if (kind == endKind) {
      d.reopened = d.skipCommand = false;
      return;
    }
    if (d.skipCommand) return;
    if (kind == shortKind) {
      policy_.message(bytes[0]);
      if (!ensureOpen()) return;
      owedEnd();
      if (!ensureOpen()) return;
      DWORD packed = 0;
      for (std::size_t i = 0; i < bytes.size(); ++i) packed |= static_cast<DWORD>(bytes[i]) << (8 * i);
      while (d.output != nullptr && isGone(midiOutShortMsg(d.output->handle, packed))) reopen();
      return;
    }
    bytes = policy_.passThrough(bytes);
    if (bytes.empty() || !ensureOpen()) return;
    owedEnd();
    if (!ensureOpen()) return;
    while (d.output != nullptr && isGone(sendLong(bytes))) reopen();
    owedEnd();
  }

  // Whether the handle is still to the destination's device; closed if not.
  void lookAgain() {
    Destination& d = destination_;
    if (d.output == nullptr || isDevice(d.output->handle, d.endpoint)) return;
    closeOutput(*d.output);
    d.output = nullptr;
  }

 private:
  // The device is opened for the first piece that is to go to it; one that
  // cannot be opened has the rest of the command dropped.
  bool ensureOpen() {
    Destination& d = destination_;
    if (d.output != nullptr) return true;
    Opened why;
    d.output = openDevice(d.endpoint, why);
    if (d.output != nullptr) return true;
    if (why == Opened::busy) reportBusy(d.endpoint);
    d.skipCommand = true;
    return false;
  }

  // The F7 a reset left owing goes before anything else, on whichever
  // handle the device has now.
  void owedEnd() {
    Destination& d = destination_;
    if (!policy_.owesEnd() || d.output == nullptr) return;
    policy_.ended();
    sendLong(endOfExclusive);
  }

  // A device unplugged and plugged in again keeps its endpoint but not its
  // handle: one more open in a command finds it, if it is back.
  void reopen() {
    Destination& d = destination_;
    closeOutput(*d.output);
    d.output = nullptr;
    if (d.reopened) {
      d.skipCommand = true;
      return;
    }
    d.reopened = true;
    ensureOpen();
  }

  MMRESULT sendLong(std::span<const std::uint8_t> bytes) {
    Output& output = *destination_.output;
    MIDIHDR& header = output.header;
    std::memcpy(output.data, bytes.data(), bytes.size());
    header = {};
    header.lpData = output.data;
    header.dwBufferLength = header.dwBytesRecorded = static_cast<DWORD>(bytes.size());
    MMRESULT result = midiOutPrepareHeader(output.handle, &header, sizeof header);
    if (result != MMSYSERR_NOERROR) return result;
    result = midiOutLongMsg(output.handle, &header, sizeof header);
    if (result != MMSYSERR_NOERROR) {
      midiOutUnprepareHeader(output.handle, &header, sizeof header);
      return result;
    }
    const StallPolicy::Outcome outcome = awaitDone(output);
    policy_.sent(bytes, outcome);
    if (outcome == StallPolicy::Outcome::kept) {
      kept.push_back(std::move(destination_.output));
      return MMSYSERR_NOERROR;
    }
    midiOutUnprepareHeader(output.handle, &header, sizeof header);
    return MMSYSERR_NOERROR;
  }

  // Waits until the policy's time for the driver to hand the buffer back,
  // then resets it and waits until the policy leaves the buffer to it. A
  // wait that ends other than by the event or its time counts as waited
  // through, so that it cannot spin. At exit, a device given up is not
  // waited for.
  StallPolicy::Outcome awaitDone(Output& output) {
    Clock::time_point now = Clock::now();
    const Clock::time_point resetAt = policy_.resetAt(now);
    std::optional<Clock::time_point> leaveAt;
    while (!isDone(output.header)) {
      if (destination_.stop) return StallPolicy::Outcome::kept;
      if (!leaveAt && now >= resetAt) {
        midiOutReset(output.handle);
        leaveAt = policy_.leaveAt(now);
        continue;
      }
      if (leaveAt && now >= *leaveAt) return StallPolicy::Outcome::kept;
      const auto step = std::clamp(std::chrono::ceil<std::chrono::milliseconds>((leaveAt ? *leaveAt : resetAt) - now),
                                   std::chrono::milliseconds(1), waitStep);
      const DWORD waited = WaitForSingleObject(output.done, static_cast<DWORD>(step.count()));
      if (waited != WAIT_OBJECT_0 && waited != WAIT_TIMEOUT) std::this_thread::sleep_for(step);
      now = Clock::now();
    }
    return leaveAt ? StallPolicy::Outcome::reset : StallPolicy::Outcome::done;
  }

  Destination& destination_;
  StallPolicy& policy_;
};

Outputs::Outputs(Timing timing, std::size_t heldBound) : timing_(timing), heldBound_(heldBound) {}

Outputs::~Outputs() {
  closeAll();
  for (const std::unique_ptr<Destination>& destination : abandoned_) {
    destination->thread.join();
    if (destination->output != nullptr) closeOutput(*destination->output);
  }
  // A buffer still in a driver's hands stays where it is.
  for (std::unique_ptr<Output>& output : retired_) (void)output.release();
}

Destination& Outputs::destinationFor(MIDIEndpointRef endpoint) {
  for (const std::unique_ptr<Destination>& destination : destinations_)
    if (destination->endpoint == endpoint) return *destination;
  destinations_.push_back(std::make_unique<Destination>(endpoint, timing_));
  Destination& destination = *destinations_.back();
  destination.thread = std::thread([this, &destination] { run(destination); });
  return destination;
}

// The bound is kept by waiting before a piece is queued, so what is held
// never passes it; a piece larger than the bound still goes, alone.
void Outputs::push(MIDIEndpointRef endpoint, std::uint8_t kind, std::span<const std::uint8_t> bytes) {
  const std::size_t size = PieceQueue::recordSize(kind, bytes.size());
  std::unique_lock guard(lock_);
  roomMade_.wait(guard, [&] { return held_ == 0 || held_ + size <= heldBound_; });
  Destination& destination = destinationFor(endpoint);
  if (destination.queue.empty()) destination.lastTaken = Clock::now();
  destination.queue.push(kind, bytes);
  destination.held += size;
  held_ += size;
  destination.wake.notify_one();
}

void Outputs::sendMessage(MIDIEndpointRef endpoint, std::span<const std::uint8_t> message) {
  push(endpoint, shortKind, message);
}

void Outputs::sendPassThrough(MIDIEndpointRef endpoint, std::span<const std::uint8_t> bytes) {
  push(endpoint, longKind, bytes);
}

void Outputs::endCommand(MIDIEndpointRef endpoint) { push(endpoint, endKind, {}); }

void Outputs::run(Destination& destination) {
  std::unique_lock guard(lock_);
  while (!destination.stop) {
    if (!destination.queue.empty()) {
      serve(destination, guard);
    } else if (std::exchange(destination.lookAgain, false)) {
      PieceSender(destination).lookAgain();
    } else {
      destination.wake.wait(guard);
    }
  }
}

// The front piece is taken off the queue only once it has gone, so that
// what is held counts it while the driver has it.
void Outputs::serve(Destination& destination, std::unique_lock<std::mutex>& guard) {
  std::uint8_t kind;
  std::uint8_t bytes[maxLongMessage];
  std::size_t length;
  const std::size_t size = destination.queue.front(kind, bytes, length);
  const bool lookAgain = std::exchange(destination.lookAgain, false);
  destination.busy = true;
  guard.unlock();
  PieceSender sender(destination);
  if (lookAgain) sender.lookAgain();
  sender.send(kind, {bytes, length});
  guard.lock();
  destination.busy = false;
  for (std::unique_ptr<Output>& output : sender.kept) retired_.push_back(std::move(output));
  if (!sender.kept.empty() && onRetired_ != nullptr) onRetired_();
  take(destination, size, Clock::now());
  if (destination.stop) {
    held_ -= destination.held;
    destination.held = 0;
    destination.queue.clear();
  }
}

void Outputs::take(Destination& destination, std::size_t bytes, Clock::time_point now) {
  destination.queue.pop(bytes);
  destination.held -= bytes;
  held_ -= bytes;
  destination.lastTaken = now;
  roomMade_.notify_all();
  taken_.notify_all();
}

void Outputs::drain() {
  std::unique_lock guard(lock_);
  for (;;) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (const std::unique_ptr<Destination>& destination : destinations_) {
      if (destination->queue.empty()) continue;
      const Clock::time_point givenUp = destination->lastTaken + timing_.exitGiveUp;
      if (givenUp > now) next = std::min(next, givenUp);
    }
    if (next == Clock::time_point::max()) return;
    taken_.wait_until(guard, next);
  }
}

std::size_t Outputs::held() {
  std::lock_guard guard(lock_);
  return held_;
}

// A handle whose device has gone never has its buffer handed back: it is
// closed as it is, as WinMM lets a program close a handle to a device that
// left.
bool Outputs::closeReturned() {
  std::lock_guard guard(lock_);
  std::erase_if(retired_, [](const std::unique_ptr<Output>& output) {
    UINT number;
    if (!isDone(output->header) && !isGone(midiOutGetID(output->handle, &number))) return false;
    midiOutUnprepareHeader(output->handle, &output->header, sizeof output->header);
    closeOutput(*output);
    return true;
  });
  return !retired_.empty();
}

// A handle WinMM no longer knows, or one whose number a fresh listing gives
// to another identity, is to a device that left.
void Outputs::closeDeparted() {
  std::lock_guard guard(lock_);
  for (const std::unique_ptr<Destination>& destination : destinations_) {
    if (destination->busy) {
      destination->lookAgain = true;
      destination->wake.notify_one();
      continue;
    }
    if (destination->output == nullptr || isDevice(destination->output->handle, destination->endpoint)) continue;
    closeOutput(*destination->output);
    destination->output = nullptr;
  }
}

// A device's thread given up on inside its driver (midiOutShortMsg may not
// return while the device takes nothing) is left there, with its handle: at
// exit Windows ends both with the process.
void Outputs::closeAll() {
  drain();
  std::vector<std::unique_ptr<Destination>> stopping;
  {
    std::lock_guard guard(lock_);
    stopping.swap(destinations_);
    for (std::unique_ptr<Destination>& destination : stopping) {
      destination->stop = true;
      destination->wake.notify_one();
      if (destination->busy) abandoned_.push_back(std::move(destination));
    }
    std::erase(stopping, nullptr);
  }
  for (const std::unique_ptr<Destination>& destination : stopping) destination->thread.join();
  {
    std::lock_guard guard(lock_);
    for (const std::unique_ptr<Destination>& destination : stopping) {
      held_ -= destination->held;
      if (destination->output != nullptr) closeOutput(*destination->output);
    }
    roomMade_.notify_all();
  }
  closeReturned();
}

}  // namespace winmm
