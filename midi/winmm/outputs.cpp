// The devices' queues and threads, the bound on what is held, and closing
// the devices that left.
#include "midi/winmm/outputs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <utility>

#include "midi/winmm/device.h"
#include "midi/shared/piece_queue.h"

namespace winmm {

// A device's queue and its thread. The queue, `busy`, `lastTaken`,
// `lookAgain` and `stop` are guarded by the outputs' lock; `device` is its
// thread's alone, but while it is not busy, when the main loop may close it.
struct DeviceQueue {
  DeviceQueue(MIDIEndpointRef endpoint, const Timing& timing) : endpoint(endpoint), device(endpoint, timing, stop) {}

  const MIDIEndpointRef endpoint;
  midi::PieceQueue queue;
  Clock::time_point lastTaken;
  bool busy = false;       // its thread is sending the front piece, without the lock
  bool lookAgain = false;  // the devices changed: is the handle still this device's?
  std::atomic<bool> stop = false;
  std::condition_variable wake;
  std::thread thread;
  Device device;
};

Outputs::Outputs(Timing timing, std::size_t heldBound) : timing_(timing), heldBound_(heldBound) {}

Outputs::~Outputs() {
  closeAll();
  for (const std::unique_ptr<DeviceQueue>& destination : abandoned_) {
    destination->thread.join();
    destination->device.close();
  }
  // A buffer still in a driver's hands stays where it is.
  for (std::unique_ptr<Handle>& output : retired_) (void)output.release();
}

DeviceQueue& Outputs::queueFor(MIDIEndpointRef endpoint) {
  for (const std::unique_ptr<DeviceQueue>& destination : queues_)
    if (destination->endpoint == endpoint) return *destination;
  queues_.push_back(std::make_unique<DeviceQueue>(endpoint, timing_));
  DeviceQueue& destination = *queues_.back();
  destination.thread = std::thread([this, &destination] { run(destination); });
  return destination;
}

// The bound is kept by waiting before a piece is queued, so what is held
// never passes it; a piece larger than the bound still goes, alone.
void Outputs::queue(MIDIEndpointRef endpoint, PieceKind kind, std::span<const std::uint8_t> bytes) {
  const std::size_t size = midi::PieceQueue::recordSize(bytes.size());
  std::unique_lock guard(lock_);
  roomMade_.wait(guard, [&] { return held_ == 0 || held_ + size <= heldBound_; });
  DeviceQueue& destination = queueFor(endpoint);
  if (destination.queue.empty()) destination.lastTaken = Clock::now();
  destination.queue.push(kind, bytes);
  held_ += size;
  destination.wake.notify_one();
}

void Outputs::run(DeviceQueue& destination) {
  std::unique_lock guard(lock_);
  while (!destination.stop) {
    if (!destination.queue.empty()) {
      serve(destination, guard);
    } else if (std::exchange(destination.lookAgain, false)) {
      destination.device.closeIfDeparted();
    } else {
      destination.wake.wait(guard);
    }
  }
}

// The front piece is taken off the queue only once it has gone, so that
// what is held counts it while the driver has it.
void Outputs::serve(DeviceQueue& destination, std::unique_lock<std::mutex>& guard) {
  std::uint8_t bytes[midi::maxPieceBytes];
  const midi::PieceQueue::Piece piece = destination.queue.read(0, bytes);
  // The queue may grow while the device's thread sends without the lock.
  if (piece.bytes != bytes) std::memcpy(bytes, piece.bytes, piece.length);
  const bool lookAgain = std::exchange(destination.lookAgain, false);
  destination.busy = true;
  guard.unlock();
  if (lookAgain) destination.device.closeIfDeparted();
  std::vector<std::unique_ptr<Handle>> kept;
  const bool taken = destination.device.send(piece.kind, {bytes, piece.length}, kept);
  guard.lock();
  destination.busy = false;
  for (std::unique_ptr<Handle>& output : kept) retired_.push_back(std::move(output));
  if (!kept.empty() && onRetired_ != nullptr) onRetired_();
  // A device whose driver is never ready takes nothing, for the exit too.
  take(destination, piece.size, taken ? Clock::now() : destination.lastTaken);
  if (destination.stop) {
    held_ -= destination.queue.size();
    destination.queue.clear();
  }
}

void Outputs::take(DeviceQueue& destination, std::size_t bytes, Clock::time_point now) {
  destination.queue.pop(bytes);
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
    for (const std::unique_ptr<DeviceQueue>& destination : queues_) {
      if (destination->queue.empty()) continue;
      const Clock::time_point givenUp = destination->lastTaken + timing_.exitGiveUp;
      if (givenUp > now) next = std::min(next, givenUp);
    }
    if (next == Clock::time_point::max()) return;
    taken_.wait_until(guard, next);
  }
}

bool Outputs::closeReturned() {
  std::lock_guard guard(lock_);
  std::erase_if(retired_, [](const std::unique_ptr<Handle>& output) { return closeIfReturned(*output); });
  return !retired_.empty();
}

// A handle WinMM no longer knows, or one whose number a fresh listing gives
// to another identity, is to a device that left.
void Outputs::closeDeparted() {
  std::lock_guard guard(lock_);
  for (const std::unique_ptr<DeviceQueue>& destination : queues_) {
    if (destination->busy) {
      destination->lookAgain = true;
      destination->wake.notify_one();
      continue;
    }
    destination->device.closeIfDeparted();
  }
}

// A device's thread given up on inside its driver (midiOutShortMsg may not
// return while the device takes nothing) is left there, with its handle: at
// exit Windows ends both with the process.
void Outputs::closeAll() {
  drain();
  std::vector<std::unique_ptr<DeviceQueue>> stopping;
  {
    std::lock_guard guard(lock_);
    stopping.swap(queues_);
    for (std::unique_ptr<DeviceQueue>& destination : stopping) {
      destination->stop = true;
      destination->wake.notify_one();
      if (destination->busy) abandoned_.push_back(std::move(destination));
    }
    std::erase(stopping, nullptr);
  }
  for (const std::unique_ptr<DeviceQueue>& destination : stopping) destination->thread.join();
  {
    std::lock_guard guard(lock_);
    for (const std::unique_ptr<DeviceQueue>& destination : stopping) {
      held_ -= destination->queue.size();
      destination->device.close();
    }
    roomMade_.notify_all();
  }
  closeReturned();
}

}  // namespace winmm
