// Where the framer says each message begins and ends.
#include "midi/framer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <random>

#include "framer_table.h"

namespace {

using framerTable::Piece;

class Pieces final : public midi::FramerSink {
 public:
  void message(std::span<const std::uint8_t> bytes) override { pieces.push_back({true, framerTable::hexOf(bytes.data(), bytes.size())}); }
  void passThrough(std::span<const std::uint8_t> bytes) override {
    pieces.push_back({false, framerTable::hexOf(bytes.data(), bytes.size())});
  }
  std::vector<Piece> pieces;
};

// The pieces of the bytes put one at a time; put a span at a time, whole or
// in chunks of every length, the last put then finished or put as the last,
// they must be the same.
std::vector<Piece> frame(const std::vector<std::uint8_t>& bytes, std::size_t longestRun) {
  Pieces sink;
  midi::Framer framer(sink, longestRun);
  for (const std::uint8_t byte : bytes) framer.put(byte);
  framer.finish();
  for (std::size_t chunk = 1; chunk <= 10; ++chunk) {
    for (const bool asLast : {false, true}) {
      Pieces spans;
      midi::Framer spanFramer(spans, longestRun);
      const std::size_t step = chunk == 10 ? bytes.size() + 1 : chunk;
      for (std::size_t at = 0; at < bytes.size(); at += step) {
        const auto span = std::span(bytes).subspan(at, std::min(step, bytes.size() - at));
        if (asLast && at + step >= bytes.size())
          spanFramer.putLast(span);
        else
          spanFramer.put(span);
      }
      if (!asLast || bytes.empty()) spanFramer.finish();
      EXPECT_EQ(spans.pieces, sink.pieces) << "put in spans of " << step << (asLast ? ", the last as the last" : "");
    }
  }
  return sink.pieces;
}

// For a system whose packets may not carry running status over, a message
// cut short under it goes with its status; bytes with no status stay as they
// came.
TEST(Framer, SpellsTheStatusOfAMessageCutShortWhereAsked) {
  struct Case {
    const char* bytes;
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {"90 3C 64 3E", {{true, "90 3C 64"}, {false, "90 3E"}}},
      {"90 3C 64 3E F3 05", {{true, "90 3C 64"}, {false, "90 3E"}, {true, "F3 05"}}},
      {"C0 05 06 B0 07", {{true, "C0 05"}, {true, "C0 06"}, {false, "B0 07"}}},
      {"90 3C F8", {{true, "F8"}, {false, "90 3C"}}},
      {"F3 05 06", {{true, "F3 05"}, {false, "06"}}},
      {"3C 64", {{false, "3C 64"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Pieces sink;
    midi::Framer framer(sink, 256, midi::CutShort::withStatus);
    for (const std::uint8_t byte : framerTable::bytesOf(c.bytes)) framer.put(byte);
    framer.finish();
    EXPECT_EQ(sink.pieces, c.pieces);
  }
}

TEST(Framer, CutsEachRowOfTheTable) {
  for (const framerTable::Row& row : framerTable::rows()) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(frame(framerTable::bytesOf(row.bytes), 256), row.pieces);
  }
}

// A run longer than the longest the caller takes goes in pieces of that
// length, every byte in order, whether SysEx or bytes that form no message.
TEST(Framer, CutsLongRunsAtTheLongestTheCallerTakes) {
  struct Case {
    std::uint8_t first;
    std::size_t length;
    std::size_t longestRun;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {0xF0, 600, 256, {256, 256, 88}}, {0xF0, 600, 255, {255, 255, 90}}, {0xF0, 510, 255, {255, 255}},
      {0xF0, 511, 255, {255, 255, 1}},  {0x11, 600, 255, {255, 255, 90}}, {0xF4, 300, 256, {256, 44}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.first} << std::dec << " " << c.length << " by " << c.longestRun);
    std::vector<std::uint8_t> bytes(c.length, 0x11);
    bytes.front() = c.first;
    if (c.first == 0xF0) bytes.back() = 0xF7;
    std::vector<std::size_t> lengths;
    std::string joined;
    for (const Piece& piece : frame(bytes, c.longestRun)) {
      EXPECT_FALSE(piece.message) << piece;
      lengths.push_back((piece.bytes.size() + 1) / 3);
      joined += (joined.empty() ? "" : " ") + piece.bytes;
    }
    EXPECT_EQ(lengths, c.pieces);
    EXPECT_EQ(joined, framerTable::hexOf(bytes.data(), bytes.size()));
  }
}

// A real-time byte inside a long SysEx keeps its place, and the count of a
// piece starts again after it.
TEST(Framer, RealTimeInsideALongSysExKeepsItsPlace) {
  std::vector<std::uint8_t> bytes(400, 0x22);
  bytes.front() = 0xF0;
  bytes[300] = 0xF8;
  bytes.back() = 0xF7;
  std::vector<std::size_t> lengths;
  std::vector<bool> kinds;
  for (const Piece& piece : frame(bytes, 255)) {
    lengths.push_back((piece.bytes.size() + 1) / 3);
    kinds.push_back(piece.message);
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{255, 45, 1, 99}));
  EXPECT_EQ(kinds, (std::vector<bool>{false, false, true, false}));
}

// A span is looked through for status bytes a block, a word or half a word
// at a time, and a SysEx that ends with the span is looked through up to its
// F7: a status byte anywhere, at either side of where a block or word ends,
// or at the span's ends, is found where it is, and the span cuts as the same
// bytes put one by one.
TEST(Framer, FindsAStatusByteAnywhereInASpan) {
  enum class Way { oneByOne, whole, asLast };
  const auto pieces = [](const std::vector<std::uint8_t>& bytes, Way way) {
    Pieces sink;
    midi::Framer framer(sink, 100);
    if (way == Way::oneByOne) {
      for (const std::uint8_t byte : bytes) framer.put(byte);
      framer.finish();
    } else if (way == Way::whole) {
      framer.put(bytes);
      framer.finish();
    } else {
      framer.putLast(bytes);
    }
    return sink.pieces;
  };
  std::vector<std::size_t> lengths;
  // Either side of the word, the block and the longest run.
  for (std::size_t length = 1; length <= 72; ++length) lengths.push_back(length);
  for (std::size_t length = 124; length <= 136; ++length) lengths.push_back(length);
  for (std::size_t length = 250; length <= 262; ++length) lengths.push_back(length);
  for (const std::uint8_t status : {0xF8, 0xF7, 0x90}) {
    for (const bool sysex : {true, false}) {
      for (const std::size_t length : lengths) {
        std::vector<std::uint8_t> bytes(length, 0x11);
        if (sysex) {
          bytes.front() = 0xF0;
          bytes.back() = 0xF7;
        }
        for (std::size_t at = 0; at < length; ++at) {
          const std::uint8_t was = bytes[at];
          bytes[at] = status;
          const std::vector<Piece> expected = pieces(bytes, Way::oneByOne);
          for (const Way way : {Way::whole, Way::asLast})
            ASSERT_EQ(pieces(bytes, way), expected)
                << std::hex << int{status} << std::dec << " at " << at << " of " << length
                << (sysex ? " in a SysEx" : "") << (way == Way::asLast ? ", put as the last" : "");
          bytes[at] = was;
        }
      }
    }
  }
}

// Over any bytes, seeded: every message is whole, every pass-through piece
// within the longest run, the input is in the output in order with only the
// status bytes of running status added, and framing the output again gives
// the same pieces.
TEST(Framer, AnyBytesComeOutWholeOrAsTheyCame) {
  // A new seed each run, so that runs add up; a failure names its seed.
  const char* given = std::getenv("VELLODAR_FRAMER_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE(testing::Message() << "replay with VELLODAR_FRAMER_SEED=" << seed);
  std::mt19937 random(seed);
  for (int round = 0; round < 5000; ++round) {
    std::vector<std::uint8_t> bytes(random() % 40);
    // Mostly data bytes, so that messages complete and runs grow.
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random() % 3 ? random() % 0x80 : 0x80 + random() % 0x80);
    const std::size_t longestRun = 1 + random() % 8;
    SCOPED_TRACE(framerTable::hexOf(bytes.data(), bytes.size()) + " by " + std::to_string(longestRun));
    const std::vector<Piece> pieces = frame(bytes, longestRun);
    std::vector<std::uint8_t> out;
    std::size_t messages = 0;
    for (const Piece& piece : pieces) {
      const std::vector<std::uint8_t> got = framerTable::bytesOf(piece.bytes);
      ASSERT_FALSE(got.empty());
      if (piece.message) {
        ++messages;
        ASSERT_EQ(midi::dataBytesAfter(got[0]), static_cast<int>(got.size()) - 1) << piece;
        for (std::size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i], 0x80) << piece;
      } else {
        ASSERT_LE(got.size(), longestRun) << piece;
      }
      out.insert(out.end(), got.begin(), got.end());
    }
    // Real-time bytes may go before the message they came inside: each kind
    // in order on its own.
    const auto split = [](const std::vector<std::uint8_t>& all, bool realTime) {
      std::vector<std::uint8_t> part;
      for (const std::uint8_t byte : all)
        if ((byte >= 0xF8) == realTime) part.push_back(byte);
      return part;
    };
    ASSERT_EQ(split(out, true), split(bytes, true));
    const std::vector<std::uint8_t> in = split(bytes, false), rest = split(out, false);
    std::size_t matched = 0;
    for (std::size_t i = 0; i < rest.size() && matched < in.size(); ++i) {
      if (rest[i] == in[matched]) {
        ++matched;
      } else {
        ASSERT_TRUE(rest[i] >= 0x80 && rest[i] < 0xF0) << "added " << int{rest[i]};
      }
    }
    ASSERT_EQ(matched, in.size()) << "a byte lost or reordered";
    ASSERT_LE(out.size(), bytes.size() + messages);
    // Real-time bytes moved before a message may fall elsewhere the second time.
    if (split(bytes, true).empty()) {
      ASSERT_EQ(frame(out, longestRun), pieces);
    }
  }
}

}  // namespace
