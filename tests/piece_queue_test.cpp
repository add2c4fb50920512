// The one queue both services hold pieces in, against a plain model of it:
// records that wrap around the ring's end, a front piece cut short, growth
// while wrapped, and the ring given back once emptied.
#include "midi/shared/piece_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace {

struct Record {
  std::uint8_t kind;
  std::vector<std::uint8_t> bytes;
};

std::size_t recordsSize(const std::deque<Record>& records) {
  std::size_t size = 0;
  for (const Record& record : records) size += midi::PieceQueue::recordSize(record.bytes.size());
  return size;
}

TEST(PieceQueue, HoldsEveryPieceWholeAndInOrderWhereverTheRingWraps) {
  for (unsigned seed = 1; seed <= 50; ++seed) {
    std::mt19937 random(seed);
    midi::PieceQueue queue;
    std::deque<Record> model;
    for (int step = 0; step < 2000; ++step) {
      const unsigned choice = random() % 10;
      if (choice < 5 || model.empty()) {
        // Mostly short pieces, some of the longest, some without bytes;
        // bursts now and then grow the ring past what it keeps.
        const std::size_t length = choice == 0 ? 0 : random() % 4 == 0 ? midi::maxPieceBytes : 1 + random() % 8;
        const int times = random() % 50 == 0 ? 300 : 1;
        for (int i = 0; i < times; ++i) {
          Record record{static_cast<std::uint8_t>(random() % 128), std::vector<std::uint8_t>(length)};
          for (std::uint8_t& byte : record.bytes) byte = static_cast<std::uint8_t>(random());
          queue.push(record.kind, record.bytes);
          model.push_back(record);
        }
      } else if (choice < 8) {
        // Some records read from where they begin, then the front taken.
        std::uint8_t into[midi::maxPieceBytes];
        std::size_t offset = 0;
        for (std::size_t i = 0; i < model.size() && i < 3; ++i) {
          const midi::PieceQueue::Piece piece = queue.read(offset, into);
          ASSERT_EQ(piece.kind, model[i].kind) << "seed " << seed << " step " << step;
          ASSERT_EQ(std::vector<std::uint8_t>(piece.bytes, piece.bytes + piece.length), model[i].bytes)
              << "seed " << seed << " step " << step;
          offset += piece.size;
        }
        ASSERT_EQ(queue.frontSize(), midi::PieceQueue::recordSize(model.front().bytes.size()));
        queue.pop(queue.frontSize());
        model.pop_front();
      } else if (model.front().bytes.size() > 1) {
        const std::size_t cut = 1 + random() % (model.front().bytes.size() - 1);
        queue.trimFront(cut);
        model.front().bytes.erase(model.front().bytes.begin(), model.front().bytes.begin() + static_cast<long>(cut));
      }
      ASSERT_EQ(queue.size(), recordsSize(model)) << "seed " << seed << " step " << step;
      ASSERT_EQ(queue.empty(), model.empty());
    }
  }
}

}  // namespace
