// The sender on a platform whose packet lists hold fewer bytes than their
// size promises, as one whose packets take more room than it said might: a
// model of the four packet-list operations the sender calls, linked in place
// of a service's.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "midi/packet_list.h"
#include "midi/sender.h"

namespace {

constexpr std::size_t listCapacity = 1000;

// The packets of each list sent, in order.
using Packets = std::vector<std::vector<std::uint8_t>>;
std::vector<Packets>& sentLists = *new std::vector<Packets>;

// Each list the sender sent is as full as the platform let it be: the first
// packet of the next would not have fitted in it.
TEST(Send, GoesOnInANewListWhenThePlatformFindsOneFull) {
  std::vector<std::uint8_t> bytes(100'000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  send(bytes, 7);
  std::vector<std::uint8_t> received;
  for (std::size_t i = 0; i < sentLists.size(); ++i) {
    const Packets& list = sentLists[i];
    ASSERT_FALSE(list.empty()) << "list " << i;
    std::size_t dataBytes = 0;
    for (const auto& packet : list) {
      dataBytes += packet.size();
      received.insert(received.end(), packet.begin(), packet.end());
    }
    if (i + 1 < sentLists.size()) {
      EXPECT_GT(midi::layout::size(list.size() + 1, dataBytes + sentLists[i + 1].front().size()), listCapacity)
          << "list " << i << " went before it was full";
    }
  }
  EXPECT_TRUE(received == bytes) << "bytes lost, reordered or corrupted";
  EXPECT_GT(sentLists.size(), 2u);
}

}  // namespace

namespace midi {

std::size_t packetListSize(std::size_t packets, std::size_t dataBytes) { return layout::size(packets, dataBytes); }

Packet* packetListInit(PacketList* list) { return layout::init(list); }

Packet* packetListAdd(PacketList* list, std::size_t listSize, Packet* current, std::uint64_t timeStamp,
                      std::size_t length, const std::uint8_t* data) {
  return layout::add(list, std::min(listSize, listCapacity), current, timeStamp, length, data);
}

void sendPacketList(MIDIPortRef, MIDIEndpointRef, const PacketList* list) {
  Packets& sent = sentLists.emplace_back();
  layout::forEach(list, [&](std::uint64_t, std::span<const std::uint8_t> data) { sent.emplace_back(data.begin(), data.end()); });
}

}  // namespace midi
