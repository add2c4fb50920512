// What a service holds for one destination: the sender's pieces in order,
// each with a kind the service gives it. A held note costs 5 bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "midi/service.h"

namespace midi {

// A ring of records: a piece's kind, its length less one and its bytes (a
// piece without bytes is its kind with the high bit set). Its size is a
// power of two; it grows as it must and is given back once emptied from a
// size a burst left, so that steady sending allocates nothing.
class PieceQueue {
 public:
  // Kinds are below 128.
  struct Piece {
    std::uint8_t kind;
    std::size_t length;  // its bytes
    std::size_t size;    // what its record takes in the queue
    const std::uint8_t* bytes;
  };

  static std::size_t recordSize(std::size_t length) { return length == 0 ? 1 : 2 + length; }

  bool empty() const { return size_ == 0; }
  // Bytes the records take.
  std::size_t size() const { return size_; }

  void push(std::uint8_t kind, std::span<const std::uint8_t> bytes) {
    const std::size_t need = size_ + recordSize(bytes.size());
    if (need > ring_.size()) grow(need);
    const std::size_t start = (head_ + size_) & mask(), length = bytes.size();
    std::uint8_t* const to = ring_.data() + start;
    size_ = need;
    if (length == 0) {
      *to = kind | emptyBit;
    } else if (start + 2 + length > ring_.size() || length > 8) {
      put(need - length - 2, kind);
      put(need - length - 1, static_cast<std::uint8_t>(length - 1));
      const std::size_t first = std::min(length, ring_.size() - ((start + 2) & mask()));
      std::memcpy(ring_.data() + ((start + 2) & mask()), bytes.data(), first);
      std::memcpy(ring_.data(), bytes.data() + first, length - first);
    } else {
      // Nearly always: a message's few bytes before the ring's end, in moves
      // that may overlap, without a call.
      to[0] = kind;
      to[1] = static_cast<std::uint8_t>(length - 1);
      if (length < 4) {
        to[2] = bytes[0], to[2 + length / 2] = bytes[length / 2], to[1 + length] = bytes[length - 1];
      } else {
        std::memcpy(to + 2, bytes.data(), 4);
        std::memcpy(to + length - 2, bytes.data() + length - 4, 4);
      }
    }
  }

  // The piece whose record begins `offset` bytes from the front. Its bytes
  // are read where they lie, or copied into `into` where the ring wraps.
  Piece read(std::size_t offset, std::uint8_t (&into)[maxPieceBytes]) const {
    const std::uint8_t kind = at(offset);
    if (kind & emptyBit) return {static_cast<std::uint8_t>(kind & ~emptyBit), 0, 1, into};
    const std::size_t length = std::size_t{at(offset + 1)} + 1;
    const std::size_t start = (head_ + offset + 2) & mask();
    if (start + length <= ring_.size()) return {kind, length, 2 + length, ring_.data() + start};
    copyOut(offset + 2, into, length);
    return {kind, length, 2 + length, into};
  }

  std::size_t frontSize() const { return at(0) & emptyBit ? 1 : 3 + std::size_t{at(1)}; }

  // Takes away the records in the first `bytes` bytes.
  void pop(std::size_t bytes) {
    head_ = (head_ + bytes) & mask();
    size_ -= bytes;
    if (size_ == 0 && ring_.size() > keptCapacity) {
      std::vector<std::uint8_t>().swap(ring_);
      head_ = 0;
    }
  }

  // Takes away the first `bytes` of the front piece's bytes, fewer than it
  // has: its header moves up over them, and the rest stays first.
  void trimFront(std::size_t bytes) {
    const std::uint8_t kind = at(0);
    const std::size_t length = std::size_t{at(1)} + 1;
    head_ = (head_ + bytes) & mask();
    size_ -= bytes;
    put(0, kind);
    put(1, static_cast<std::uint8_t>(length - bytes - 1));
  }

  void clear() { pop(size_); }

 private:
  static constexpr std::uint8_t emptyBit = 0x80;
  static constexpr std::size_t keptCapacity = 64 * 1024;

  std::size_t mask() const { return ring_.size() - 1; }
  std::uint8_t at(std::size_t i) const { return ring_[(head_ + i) & mask()]; }
  void put(std::size_t i, std::uint8_t byte) { ring_[(head_ + i) & mask()] = byte; }

  void copyOut(std::size_t at, std::uint8_t* to, std::size_t length) const {
    const std::size_t start = (head_ + at) & mask();
    const std::size_t first = std::min(length, ring_.size() - start);
    std::memcpy(to, ring_.data() + start, first);
    if (first < length) std::memcpy(to + first, ring_.data(), length - first);
  }

  void grow(std::size_t need) {
    std::size_t size = std::max<std::size_t>(2 * ring_.size(), 1024);
    while (size < need) size *= 2;
    std::vector<std::uint8_t> bigger(size);
    if (size_ > 0) copyOut(0, bigger.data(), size_);
    ring_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::uint8_t> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace midi
