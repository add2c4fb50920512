#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "midi/sender.h"
#include "simulated/simulated.h"

namespace {

using Kind = simulated::Handed::Kind;

std::vector<std::uint8_t> bytesOf(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// What the service was handed, one line a call: "m 90 3C 64" for a message,
// "p F0 01" for a piece passed through, "end" for the command's end.
std::vector<std::string> handedLines() {
  std::vector<std::string> lines;
  for (const simulated::Handed& h : simulated::handed()) {
    std::string line = h.kind == Kind::message ? "m" : h.kind == Kind::passThrough ? "p" : "end";
    char hex[4];
    for (const std::uint8_t byte : h.bytes) {
      std::snprintf(hex, sizeof hex, " %02X", byte);
      line += hex;
    }
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::uint8_t> sysex(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 256) & 0x7F);
  bytes.front() = 0xF0;
  bytes.back() = 0xF7;
  return bytes;
}

// A SysEx leaves in pieces of maxPieceBytes, the last holding what is left,
// every byte in order, each but the first going on the run of the one
// before, and the command ends once, after them.
TEST(Send, ASysExGoesInPiecesOfAtMost256BytesAndEndsOnce) {
  outPort = 42;
  for (const std::size_t length : {2, 255, 256, 257, 600, 100'000, 1'048'576}) {
    SCOPED_TRACE(length);
    simulated::reset();
    const auto bytes = sysex(length);
    send(bytes, 7);
    const std::vector<simulated::Handed> handed = simulated::handed();
    ASSERT_EQ(handed.size(), (length + 255) / 256 + 1);
    std::vector<std::uint8_t> received;
    for (std::size_t i = 0; i < handed.size(); ++i) {
      EXPECT_EQ(handed[i].port, 42u);
      EXPECT_EQ(handed[i].destination, 7u);
      if (i + 1 == handed.size()) {
        EXPECT_EQ(handed[i].kind, Kind::endCommand);
        break;
      }
      EXPECT_EQ(handed[i].kind, Kind::passThrough);
      EXPECT_EQ(handed[i].bytes.size(), i + 2 < handed.size() ? 256 : (length - 1) % 256 + 1) << "piece " << i;
      EXPECT_EQ(handed[i].place.goesOn, i > 0) << "piece " << i;
      EXPECT_EQ(handed[i].place.more, i + 2 < handed.size()) << "piece " << i;
      received.insert(received.end(), handed[i].bytes.begin(), handed[i].bytes.end());
    }
    EXPECT_TRUE(received == bytes) << "bytes lost, reordered or corrupted";
    EXPECT_EQ(simulated::violations(), std::vector<std::string>{});
  }
}

// The sender cuts the command into whole messages and runs as it goes, with
// the service's way with a message cut short (the simulated service's: as it
// came), and ends it.
TEST(Send, HandsOnWholeMessagesAndRunsInOrder) {
  struct Case {
    const char* bytes;
    std::vector<std::string> handed;
  };
  const Case cases[] = {
      {"90 3C 64", {"m 90 3C 64", "end"}},
      {"90 3C 64 3E 64 C0 05 06", {"m 90 3C 64", "m 90 3E 64", "m C0 05", "m C0 06", "end"}},
      {"90 3C 64 3E", {"m 90 3C 64", "p 3E", "end"}},
      {"F0 01 F8 02 F7 90 3C 64", {"p F0 01", "m F8", "p 02 F7", "m 90 3C 64", "end"}},
      {"F0 7E F7 F0 01", {"p F0 7E F7", "p F0 01", "end"}},
      {"3C 64 F9 90", {"p 3C 64", "p F9", "p 90", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    simulated::reset();
    send(bytesOf(c.bytes), 3);
    EXPECT_EQ(handedLines(), c.handed);
    EXPECT_EQ(simulated::violations(), std::vector<std::string>{});
  }
}

// Running status, a message cut short and a run all end with their command:
// the next command to the same destination starts afresh.
TEST(Send, NothingCarriesOverFromOneCommandToTheNext) {
  simulated::reset();
  send(bytesOf("90 3C 64"), 3);
  send(bytesOf("3E 64"), 3);
  send(bytesOf("90 3C"), 3);
  send(bytesOf("64"), 3);
  send(bytesOf("F0 01"), 3);
  send(bytesOf("02 F7"), 3);
  EXPECT_EQ(handedLines(), (std::vector<std::string>{"m 90 3C 64", "end", "p 3E 64", "end", "p 90 3C", "end", "p 64",
                                                     "end", "p F0 01", "end", "p 02 F7", "end"}));
  // No bytes, nothing handed on, not even an end.
  simulated::reset();
  send({}, 3);
  EXPECT_TRUE(simulated::handed().empty());
}

// Any bytes at all: every call keeps the service's rules, each command ends
// once, and the pieces carry every byte of the command in order, but for
// the status bytes that running status left out, spelled out in messages.
TEST(Send, AnyBytesKeepTheServicesRules) {
  const char* seedText = std::getenv("VELLODAR_SEED");
  const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE("VELLODAR_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < 300; ++round) {
    simulated::reset();
    std::vector<std::uint8_t> bytes(1 + random() % 1500);
    for (std::uint8_t& byte : bytes) {
      // Mostly data, some status bytes of each kind.
      const unsigned pick = random() % 16;
      byte = static_cast<std::uint8_t>(pick < 11 ? random() % 0x80 : pick < 14 ? 0x80 + random() % 0x70 : 0xF0 + random() % 16);
    }
    send(bytes, 5);
    const std::vector<simulated::Handed> handed = simulated::handed();
    ASSERT_EQ(simulated::violations(), std::vector<std::string>{}) << "round " << round;
    ASSERT_FALSE(handed.empty());
    EXPECT_EQ(handed.back().kind, Kind::endCommand);
    // Real-time bytes go alone, in the order they came; the rest in order,
    // where a message's status may be running status the command left out.
    std::vector<std::uint8_t> rest, realTime, gotRealTime;
    for (const std::uint8_t byte : bytes) (byte >= 0xF8 ? realTime : rest).push_back(byte);
    std::size_t at = 0;  // in `rest`
    for (std::size_t i = 0; i + 1 < handed.size(); ++i) {
      const simulated::Handed& piece = handed[i];
      ASSERT_NE(piece.kind, Kind::endCommand) << "round " << round << ": a second end";
      if (piece.bytes[0] >= 0xF8) {
        ASSERT_EQ(piece.bytes.size(), 1u);
        gotRealTime.push_back(piece.bytes[0]);
        continue;
      }
      ASSERT_LT(at, rest.size()) << "round " << round << ": more bytes than were sent";
      const std::size_t from = piece.kind == Kind::message && rest[at] != piece.bytes[0] ? 1 : 0;
      for (std::size_t k = from; k < piece.bytes.size(); ++k, ++at) {
        ASSERT_LT(at, rest.size()) << "round " << round << ": more bytes than were sent";
        ASSERT_EQ(piece.bytes[k], rest[at]) << "round " << round << ", piece " << i << ", byte " << k;
      }
    }
    EXPECT_EQ(at, rest.size()) << "round " << round << ": bytes lost";
    EXPECT_EQ(gotRealTime, realTime) << "round " << round;
  }
}

}  // namespace
