#include <gtest/gtest.h>

#include "midi/list_framer.h"
#include "midi/sender.h"
#include "simulated/simulated.h"

namespace {

std::vector<std::uint8_t> message(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return bytes;
}

struct Expected {
  std::size_t length;
  std::size_t sends;
};

TEST(Send, EveryChunkArrivesInOrderInListsOfAtMost64KiB) {
  const Expected cases[] = {{2, 1}, {256, 1}, {257, 1}, {600, 1}, {100'000, 2}, {1'048'576, 17}};
  outPort = 42;
  for (const auto& [length, sends] : cases) {
    SCOPED_TRACE(length);
    simulated::reset();
    const auto bytes = message(length);
    send(bytes, 7);

    std::vector<std::uint8_t> received;
    std::vector<std::size_t> chunks;
    for (const simulated::Send& s : simulated::sends()) {
      EXPECT_EQ(s.port, 42u);
      EXPECT_EQ(s.destination, 7u);
      std::size_t dataBytes = 0;
      for (const simulated::SentPacket& packet : s.packets) {
        dataBytes += packet.data.size();
        EXPECT_EQ(packet.timeStamp, 0u);
        chunks.push_back(packet.data.size());
        received.insert(received.end(), packet.data.begin(), packet.data.end());
      }
      EXPECT_LE(midi::packetListSize(s.packets.size(), dataBytes), midi::maxPacketListSize);
    }
    EXPECT_EQ(simulated::sends().size(), sends);
    EXPECT_TRUE(received == bytes) << "bytes lost, reordered or corrupted";
    ASSERT_EQ(chunks.size(), (length + 255) / 256);
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], 256u) << "chunk " << i;
    EXPECT_EQ(chunks.back(), length % 256 == 0 ? 256 : length % 256);
  }
}

// A service that cuts bytes into messages holds the end of a full list for
// the next (midi/list_framer.h): a list is full only when more of the
// command follows, also for a command that would fill its lists exactly.
TEST(Send, AListIsFullOnlyWhenMoreOfTheCommandFollows) {
  std::size_t chunks = 1;
  while (!midi::isFullList(chunks, chunks * midi::maxPacketData)) ++chunks;
  const std::size_t fullList = chunks * midi::maxPacketData;
  for (const std::size_t length : {fullList - 1, fullList, fullList + 1, 2 * fullList, 3 * fullList - 255}) {
    SCOPED_TRACE(length);
    simulated::reset();
    const auto bytes = message(length);
    send(bytes, 7);
    const std::vector<simulated::Send> sends = simulated::sends();
    std::vector<std::uint8_t> received;
    for (std::size_t i = 0; i < sends.size(); ++i) {
      std::size_t dataBytes = 0;
      bool everyPacketFull = true;
      for (const simulated::SentPacket& packet : sends[i].packets) {
        dataBytes += packet.data.size();
        everyPacketFull = everyPacketFull && packet.data.size() == midi::maxPacketData;
        received.insert(received.end(), packet.data.begin(), packet.data.end());
      }
      EXPECT_LE(midi::packetListSize(sends[i].packets.size(), dataBytes), midi::maxPacketListSize);
      EXPECT_EQ(everyPacketFull && midi::isFullList(sends[i].packets.size(), dataBytes), i + 1 < sends.size())
          << "list " << i << " of " << sends.size();
    }
    EXPECT_TRUE(received == bytes) << "bytes lost, reordered or corrupted";
  }
}

TEST(Send, PassesFramingBytesThroughUntouched) {
  simulated::reset();
  const std::vector<std::uint8_t> unterminated{0xF0, 0x7E, 0xF7, 0xF0, 0x01};
  send(unterminated, 3);
  ASSERT_EQ(simulated::sends().size(), 1u);
  ASSERT_EQ(simulated::sends()[0].packets.size(), 1u);
  EXPECT_EQ(simulated::sends()[0].packets[0].data, unterminated);
}

TEST(PacketList, RefusesAPacketThatDoesNotFit) {
  std::uint8_t buffer[64];
  auto* list = reinterpret_cast<midi::PacketList*>(buffer);
  const std::uint8_t data[40] = {};
  simulated::reset();
  midi::Packet* packet = midi::packetListInit(list);
  ASSERT_EQ(midi::packetListSize(1, 40), 54u);
  packet = midi::packetListAdd(list, sizeof buffer, packet, 0, 40, data);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(midi::packetListAdd(list, sizeof buffer, packet, 0, 1, data), nullptr);
  // Nor a packet longer than a packet may be, however large the list.
  alignas(std::uint64_t) static std::uint8_t large[4096];
  auto* largeList = reinterpret_cast<midi::PacketList*>(large);
  const std::uint8_t tooLong[257] = {};
  EXPECT_EQ(midi::packetListAdd(largeList, sizeof large, midi::packetListInit(largeList), 0, 257, tooLong), nullptr);
}

}  // namespace
