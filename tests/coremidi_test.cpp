// The CoreMIDI service on an in-memory CoreMIDI of our own (coremidi/fake.h).
#include <gtest/gtest.h>

#include "coremidi/fake.h"
#include "midi/resolver.h"
#include "midi/sender.h"

namespace {

std::vector<std::uint8_t> notes(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = i % 3 == 0 ? 0x90 : static_cast<std::uint8_t>(i % 128);
  return bytes;
}

class CoreMIDI : public testing::Test {
 protected:
  void SetUp() override {
    fakeCoreMIDI::reset();
    ASSERT_EQ(midi::clientCreate("Vellodar", handleNotification, &client), 0);
    ASSERT_EQ(midi::outputPortCreate(client, "Vellodar SysEx", &outPort), 0);
    handleNotification({midi::setupChanged, sizeof(midi::Notification)});
  }
};

TEST_F(CoreMIDI, EachChunkLeavesAsAPacketOfItsOwn) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::size_t sends;
  };
  auto sysex = notes(600);
  sysex.front() = 0xF0;
  const Case cases[] = {{notes(2), 1}, {notes(257), 1}, {notes(600), 1}, {sysex, 1}, {notes(100'000), 2}};
  for (const auto& [bytes, sends] : cases) {
    SCOPED_TRACE(bytes.size());
    fakeCoreMIDI::reset();
    send(bytes, 0x1000);
    std::vector<std::uint8_t> received;
    std::vector<std::size_t> lengths;
    for (const fakeCoreMIDI::Send& s : fakeCoreMIDI::sends()) {
      EXPECT_EQ(s.port, outPort);
      EXPECT_EQ(s.destination, 0x1000u);
      for (const fakeCoreMIDI::SentPacket& packet : s.packets) {
        EXPECT_EQ(packet.timeStamp, 0u);
        lengths.push_back(packet.data.size());
        received.insert(received.end(), packet.data.begin(), packet.data.end());
      }
    }
    EXPECT_EQ(fakeCoreMIDI::sends().size(), sends);
    // The platform's add may merge a chunk into the packet before it.
    EXPECT_EQ(fakeCoreMIDI::packetListAddCalls(), 0) << "the service called MIDIPacketListAdd";
    EXPECT_TRUE(received == bytes) << "bytes lost, reordered or corrupted";
    ASSERT_EQ(lengths.size(), (bytes.size() + 255) / 256);
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 256u) << "packet " << i;
  }
}

TEST_F(CoreMIDI, AddedRemovedAndChangedObjectsEmptyTheCacheLikeASetupChange) {
  const MIDINotificationMessageID emptying[] = {kMIDIMsgSetupChanged, kMIDIMsgObjectAdded, kMIDIMsgObjectRemoved,
                                                kMIDIMsgPropertyChanged};
  const MIDINotificationMessageID ignored[] = {0, kMIDIMsgThruConnectionsChanged, 6, 7, -1};
  fakeCoreMIDI::addDestination("Bus 1", "IAC Driver");
  for (const MIDINotificationMessageID id : emptying) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(destination("bus 1"));
    fakeCoreMIDI::notify(id);
    EXPECT_TRUE(cache.empty());
  }
  for (const MIDINotificationMessageID id : ignored) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(destination("bus 1"));
    fakeCoreMIDI::notify(id);
    EXPECT_EQ(cache.size(), 1u);
  }
}

TEST_F(CoreMIDI, NamesAreReadWholeAndEveryStringIsReleased) {
  const long before = fakeCoreMIDI::liveStrings();
  const MIDIEndpointRef plain = fakeCoreMIDI::addDestination("Bus 1", "IAC Driver");
  const MIDIEndpointRef wide = fakeCoreMIDI::addDestination("Ünïcødé 🎹 Port", "");
  EXPECT_EQ(displayName(plain), "Bus 1");
  EXPECT_EQ(plainName(plain), "IAC Driver");
  EXPECT_EQ(displayName(wide), "Ünïcødé 🎹 Port");
  EXPECT_EQ(plainName(wide), "");
  EXPECT_EQ(destination("ünïcødé 🎹 port"), wide);
  EXPECT_EQ(fakeCoreMIDI::liveStrings(), before) << "a string was not released";
}

}  // namespace
