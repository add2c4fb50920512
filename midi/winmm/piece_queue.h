// What is held for one WinMM device, in order: the pieces of the commands
// sent to it, each a short message, a long one or a command's end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "midi/winmm/device.h"

namespace winmm {

// A device's queue: each piece as its kind, then for a message or a piece
// passed through its length less one and its bytes. A ring that grows as it
// must and is given back once emptied from a size a burst left it at.
enum PieceKind : std::uint8_t { shortKind, longKind, endKind };

class PieceQueue {
 public:
  // What a piece takes in the queue, and so of the bound on what is held.
  static std::size_t recordSize(std::uint8_t kind, std::size_t bytes) { return kind == endKind ? 1 : 2 + bytes; }

  bool empty() const { return size_ == 0; }

  void push(std::uint8_t kind, std::span<const std::uint8_t> bytes) {
    const std::size_t need = size_ + recordSize(kind, bytes.size());
    if (need > ring_.size()) grow(need);
    put(kind);
    if (kind == endKind) return;
    put(static_cast<std::uint8_t>(bytes.size() - 1));
    for (const std::uint8_t byte : bytes) put(byte);
  }

  // The front piece: its kind, and its bytes copied into `into`; returns the
  // bytes it takes in the queue.
  std::size_t front(std::uint8_t& kind, std::uint8_t (&into)[maxLongMessage], std::size_t& length) const {
    kind = at(0);
    if (kind == endKind) {
      length = 0;
      return 1;
    }
    length = std::size_t{at(1)} + 1;
    for (std::size_t i = 0; i < length; ++i) into[i] = at(2 + i);
    return recordSize(kind, length);
  }

  void pop(std::size_t bytes) {
    if (bytes == 0) return;
    head_ = (head_ + bytes) % ring_.size();
    size_ -= bytes;
    if (size_ == 0 && ring_.size() > keptCapacity) {
      std::vector<std::uint8_t>().swap(ring_);
      head_ = 0;
    }
  }

  void clear() { pop(size_); }

 private:
  static constexpr std::size_t keptCapacity = 64 * 1024;

  std::uint8_t at(std::size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
  void put(std::uint8_t byte) { ring_[(head_ + size_++) % ring_.size()] = byte; }

  void grow(std::size_t need) {
    std::vector<std::uint8_t> bigger(std::max<std::size_t>({need, 2 * ring_.size(), 1024}));
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = at(i);
    ring_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::uint8_t> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace winmm
