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
  void message(std::span<const std::uint8_t> bytes) override {
    pieces.push_back({true, framerTable::hexOf(bytes.data(), bytes.size())});
    places.push_back({});
  }
  void passThrough(std::span<const std::uint8_t> bytes, midi::RunPlace place) override {
    pieces.push_back({false, framerTable::hexOf(bytes.data(), bytes.size())});
    places.push_back(place);
  }
  std::vector<Piece> pieces;
  // One for each piece; a message's says nothing.
  std::vector<midi::RunPlace> places;
};

Pieces frame(const std::vector<std::uint8_t>& bytes, std::size_t longestRun,
             midi::CutShort cutShort = midi::CutShort::asItCame) {
  Pieces sink;
  midi::Framer(sink, longestRun, cutShort).putLast(bytes);
  return sink;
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
    EXPECT_EQ(frame(framerTable::bytesOf(c.bytes), 256, midi::CutShort::withStatus).pieces, c.pieces);
  }
}

TEST(Framer, CutsEachRowOfTheTable) {
  for (const framerTable::Row& row : framerTable::rows()) {
    SCOPED_TRACE(row.bytes);
    const Pieces framed = frame(framerTable::bytesOf(row.bytes), 256);
    EXPECT_EQ(framed.pieces, row.pieces);
    // No run in the table is as long as the longest.
    for (const midi::RunPlace& place : framed.places) EXPECT_EQ(place, midi::RunPlace{});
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
    for (const Piece& piece : frame(bytes, c.longestRun).pieces) {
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
  for (const Piece& piece : frame(bytes, 255).pieces) {
    lengths.push_back((piece.bytes.size() + 1) / 3);
    kinds.push_back(piece.message);
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{255, 45, 1, 99}));
  EXPECT_EQ(kinds, (std::vector<bool>{false, false, true, false}));
}

// A span is looked through for status bytes a block, a word or half a word
// at a time, and a SysEx that ends with the span is looked through up to its
// F7: a status byte anywhere, at either side of where a block or word ends,
// or at the span's ends, is found where it is. The run before it ends there,
// so the bytes cut as they would in two commands, the first of them the
// bytes before it (and the F7 itself, which ends that run), framed alone.
TEST(Framer, FindsAStatusByteAnywhereInASpan) {
  const auto twoCommands = [](const std::vector<std::uint8_t>& bytes, std::size_t at) {
    Pieces both = frame({bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at)}, 100);
    const Pieces rest = frame({bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end()}, 100);
    both.pieces.insert(both.pieces.end(), rest.pieces.begin(), rest.pieces.end());
    both.places.insert(both.places.end(), rest.places.begin(), rest.places.end());
    return both;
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
          const Pieces expected = twoCommands(bytes, status == 0xF7 ? at + 1 : at);
          const Pieces got = frame(bytes, 100);
          ASSERT_TRUE(got.pieces == expected.pieces && got.places == expected.places)
              << std::hex << int{status} << std::dec << " at " << at << " of " << length << (sysex ? " in a SysEx" : "")
              << ": " << testing::PrintToString(got.pieces) << " for " << testing::PrintToString(expected.pieces);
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
    const Pieces framed = frame(bytes, longestRun);
    const std::vector<Piece>& pieces = framed.pieces;
    std::vector<std::uint8_t> out;
    std::size_t messages = 0;
    for (std::size_t at = 0; at < pieces.size(); ++at) {
      const Piece& piece = pieces[at];
      const std::vector<std::uint8_t> got = framerTable::bytesOf(piece.bytes);
      ASSERT_FALSE(got.empty());
      if (piece.message) {
        ++messages;
        ASSERT_EQ(midi::dataBytesAfter(got[0]), static_cast<int>(got.size()) - 1) << piece;
        for (std::size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i], 0x80) << piece;
      } else {
        ASSERT_LE(got.size(), longestRun) << piece;
        // The shape framer.h promises: a status byte only first, an F7 only
        // last, a real-time byte only alone.
        for (std::size_t i = 1; i < got.size(); ++i)
          ASSERT_TRUE(got[i] < 0x80 || (got[i] == 0xF7 && i + 1 == got.size())) << piece;
        ASSERT_TRUE(got[0] < 0xF8 || got.size() == 1) << piece;
        // The place says what the bytes say: the next piece goes on this
        // one's run where this one is as long as the longest, is no
        // real-time byte and does not end with F7, and the next passes
        // through from a data byte or F7.
        const midi::RunPlace place = framed.places[at];
        ASSERT_EQ(place.goesOn, at > 0 && framed.places[at - 1].more) << piece;
        const bool nextPassesThrough = at + 1 < pieces.size() && !pieces[at + 1].message;
        const std::uint8_t nextFirst = nextPassesThrough ? framerTable::bytesOf(pieces[at + 1].bytes)[0] : 0x80;
        const bool goesOnInNext =
            got.size() == longestRun && got[0] < 0xF8 && got.back() != 0xF7 && (nextFirst < 0x80 || nextFirst == 0xF7);
        ASSERT_EQ(place.more, goesOnInNext) << piece;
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
      ASSERT_EQ(frame(out, longestRun).pieces, pieces);
    }
  }
}

// A piece as the table below expects it: a message, or a piece passed
// through and its place, by its length; their bytes are the input's, in
// order.
struct Placed {
  bool message;
  std::size_t length;
  bool goesOn = false;
  bool more = false;
  bool operator==(const Placed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Placed& p) {
  return out << (p.message ? "message of " : "piece of ") << p.length << (p.goesOn ? ", going on" : "")
             << (p.more ? ", more" : "");
}

// Where each piece passed through stands in its run, mostly at the longest
// run the services take: a run cut there goes on in the next piece, and
// nothing else does. A SysEx, or an F4's run, of n bytes, the first and data bytes,
// with an F7 after them or not, goes in the same pieces alone (whole in one
// span), after a message and before one (where the message ends the run).
TEST(Framer, SaysWhereEachPieceStandsInItsRun) {
  const auto run = [](std::uint8_t first, std::size_t length, bool withF7) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i & 0x7F);
    bytes.front() = first;
    if (withF7) bytes.push_back(0xF7);
    return bytes;
  };
  const auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> bytes;
    for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
  };
  const auto placed = [](const std::vector<std::uint8_t>& bytes, std::size_t longestRun) {
    const Pieces framed = frame(bytes, longestRun);
    std::vector<Placed> got;
    std::string joined;
    for (std::size_t i = 0; i < framed.pieces.size(); ++i) {
      const Piece& piece = framed.pieces[i];
      got.push_back({piece.message, (piece.bytes.size() + 1) / 3, framed.places[i].goesOn, framed.places[i].more});
      joined += (joined.empty() ? "" : " ") + piece.bytes;
    }
    EXPECT_EQ(joined, framerTable::hexOf(bytes.data(), bytes.size())) << "bytes lost, added or moved";
    return got;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::size_t longestRun;
    std::vector<Placed> pieces;
  };
  const std::vector<std::uint8_t> note{0x90, 0x3C, 0x64};
  const Placed noteMessage{true, 3};
  const Placed first{false, 256, false, true}, middle{false, 256, true, true};

  struct Run {
    std::size_t length;
    bool withF7;
    std::vector<Placed> pieces;
  };
  const Run runs[] = {
      {1, false, {{false, 1}}},
      {1, true, {{false, 2}}},
      {255, false, {{false, 255}}},
      {255, true, {{false, 256}}},
      {256, false, {{false, 256}}},
      {256, true, {first, {false, 1, true}}},
      {257, false, {first, {false, 1, true}}},
      {257, true, {first, {false, 2, true}}},
      {512, false, {first, {false, 256, true}}},
      {512, true, {first, middle, {false, 1, true}}},
      {513, false, {first, middle, {false, 1, true}}},
      {513, true, {first, middle, {false, 2, true}}},
  };
  std::vector<Case> cases;
  for (const std::uint8_t status : {0xF0, 0xF4}) {
    for (const Run& r : runs) {
      const std::vector<std::uint8_t> bytes = run(status, r.length, r.withF7);
      std::vector<Placed> after{noteMessage}, before = r.pieces;
      after.insert(after.end(), r.pieces.begin(), r.pieces.end());
      before.push_back(noteMessage);
      cases.push_back({"alone", bytes, 256, r.pieces});
      cases.push_back({"after a note", join({note, bytes}), 256, after});
      cases.push_back({"before a note", join({bytes, note}), 256, before});
    }
  }
  const std::vector<Case> others = {
      {"a real-time message right after a whole piece",
       join({run(0xF0, 256, false), {0xF8}, run(0x01, 44, true)}),
       256,
       {{false, 256}, {true, 1}, {false, 45}}},
      {"a real-time message inside the first piece",
       join({run(0xF0, 100, false), {0xF8}, run(0x01, 300, true)}),
       256,
       {{false, 100}, {true, 1}, {false, 256, false, true}, {false, 45, true}}},
      {"an undefined real-time byte right after a whole piece",
       join({run(0xF0, 256, false), {0xF9}, run(0x01, 44, true)}),
       256,
       {{false, 256}, {false, 1}, {false, 45}}},
      {"a message cut short by F7", {0x90, 0x3C, 0xF7}, 256, {{false, 3}}},
      {"a message cut short by F7, cut at the longest",
       {0x90, 0x3C, 0xF7},
       2,
       {{false, 2, false, true}, {false, 1, true}}},
      {"a message cut short under running status by F7",
       {0x90, 0x3C, 0x64, 0x3E, 0xF7},
       256,
       {noteMessage, {false, 2}}},
      {"a stray F7", {0xF7}, 256, {{false, 1}}},
      {"a stray F7 ends the run it falls in", {0x3C, 0xF7, 0x3E}, 256, {{false, 2}, {false, 1}}},
      {"a stray F7 after a whole piece of data bytes", run(0x01, 256, true), 256, {first, {false, 1, true}}},
      {"stray F7s", {0xF7, 0xF7}, 1, {{false, 1}, {false, 1}}},
      {"undefined status bytes", {0xF5, 0xF9, 0xFD}, 1, {{false, 1}, {false, 1}, {false, 1}}},
  };
  cases.insert(cases.end(), others.begin(), others.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << ": " << c.bytes.size() << " bytes from " << std::hex << int{c.bytes[0]}
                                    << std::dec << " by " << c.longestRun);
    EXPECT_EQ(placed(c.bytes, c.longestRun), c.pieces);
  }
}

}  // namespace
