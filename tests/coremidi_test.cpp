// The CoreMIDI service on an in-memory CoreMIDI of our own (coremidi/fake.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>

#include "allocation_count.h"
#include "coremidi/fake.h"
#include "midi/framer.h"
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

std::vector<std::uint8_t> bytesOf(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3) bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", bytes[i]);
    text += byte;
  }
  return text;
}

// What arrived, packet by packet, after the model found nothing wrong with
// the sends and the packets they took.
struct Arrived {
  std::vector<std::vector<std::uint8_t>> packets;
  std::size_t sends = 0;

  std::vector<std::uint8_t> joined() const {
    std::vector<std::uint8_t> bytes;
    for (const auto& packet : packets) bytes.insert(bytes.end(), packet.begin(), packet.end());
    return bytes;
  }
  std::vector<std::size_t> lengths() const {
    std::vector<std::size_t> sizes;
    for (const auto& packet : packets) sizes.push_back(packet.size());
    return sizes;
  }
};

Arrived sendAndRead(const std::vector<std::uint8_t>& bytes) {
  fakeCoreMIDI::reset();
  send(bytes, 0x1000);
  for (const std::string& why : fakeCoreMIDI::rejections()) ADD_FAILURE() << "CoreMIDI refused a list: " << why;
  // The platform's add may merge a packet into the one before it.
  EXPECT_EQ(fakeCoreMIDI::packetListAddCalls(), 0) << "the service called MIDIPacketListAdd";
  Arrived arrived;
  for (const fakeCoreMIDI::Send& s : fakeCoreMIDI::sends()) {
    EXPECT_EQ(s.port, outPort);
    EXPECT_EQ(s.destination, 0x1000u);
    ++arrived.sends;
    for (const fakeCoreMIDI::SentPacket& packet : s.packets) {
      EXPECT_EQ(packet.timeStamp, 0u);
      arrived.packets.push_back(packet.data);
    }
  }
  return arrived;
}

// Apple's documentation of MIDIPacket: whole messages, no running status,
// a SysEx or a part of one alone in its packet.
TEST_F(CoreMIDI, PacketsHoldWholeMessagesAsAppleDefinesThem) {
  struct Case {
    const char* bytes;
    std::vector<const char*> packets;
  };
  const Case cases[] = {
      {"90 3C 64", {"90 3C 64"}},
      {"90 3C 64 3E 64", {"90 3C 64 90 3E 64"}},  // running status spelled out
      {"90 3C 64 3E", {"90 3C 64", "90 3E"}},      // also in a message cut short
      {"90 3C 64 3E F3 05", {"90 3C 64", "90 3E", "F3 05"}},
      {"F0 7E 7F 06 01 F7 90 3C 64", {"F0 7E 7F 06 01 F7", "90 3C 64"}},
      {"90 3C 64 F0 01 F7 80 3C 00", {"90 3C 64", "F0 01 F7", "80 3C 00"}},
      // Real-time inside a SysEx, in place in a packet of its own; beside
      // whole messages, one of them.
      {"F0 01 F8 02 F7", {"F0 01", "F8", "02 F7"}},
      {"90 3C 64 F8 C0 05 F6", {"90 3C 64 F8 C0 05 F6"}},
      {"90 F8 3C 64", {"F8 90 3C 64"}},
      // Bytes that form no message, alone and as they came.
      {"3C 64 90 3C 64", {"3C 64", "90 3C 64"}},
      {"F7 90 3C 64", {"F7", "90 3C 64"}},
      {"90 3C 64 90 3C", {"90 3C 64", "90 3C"}},
      {"90 3C F7 B0 07 7F", {"90 3C F7", "B0 07 7F"}},
      {"F4 01 90 3C 64", {"F4 01", "90 3C 64"}},
      {"F0 01 90 3C 64", {"F0 01", "90 3C 64"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Arrived arrived = sendAndRead(bytesOf(c.bytes));
    std::vector<std::string> packets;
    for (const auto& packet : arrived.packets) packets.push_back(hexOf(packet));
    EXPECT_EQ(packets, std::vector<std::string>(c.packets.begin(), c.packets.end()));
    EXPECT_EQ(arrived.sends, 1u);
  }
}

// The packets a command becomes, as the service made them when it cut each
// command itself, 255 bytes to a run: whole messages sharing packets up to
// 256 bytes, each piece passed through in a packet of its own. The service
// now re-cuts the sender's pieces of 256; the packets must not change.
std::vector<std::vector<std::uint8_t>> packetsCutAt255(const std::vector<std::uint8_t>& bytes) {
  struct Packer final : midi::FramerSink {
    std::vector<std::vector<std::uint8_t>> packets;
    bool sharing = false;
    void message(std::span<const std::uint8_t> piece) override {
      if (!sharing || packets.back().size() + piece.size() > 256) packets.emplace_back();
      packets.back().insert(packets.back().end(), piece.begin(), piece.end());
      sharing = true;
    }
    void passThrough(std::span<const std::uint8_t> piece, midi::RunPlace) override {
      packets.emplace_back(piece.begin(), piece.end());
      sharing = false;
    }
  } packer;
  midi::Framer framer(packer, 255, midi::CutShort::withStatus);
  framer.putLast(bytes);
  return packer.packets;
}

// Any bytes: the packets are those the service made before the sender cut
// commands for it. Seeded; VELLODAR_SEED replays one.
TEST_F(CoreMIDI, PacketsAreThoseOfACommandCutAt255) {
  const char* seedText = std::getenv("VELLODAR_SEED");
  const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE("VELLODAR_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::uint8_t> bytes(1 + random() % 2000);
    // Long runs of data bytes with status bytes of every kind among them,
    // some of them F7 and real-time.
    const unsigned statusEvery = 2 + random() % 600;
    for (std::uint8_t& byte : bytes) {
      const bool status = random() % statusEvery == 0;
      const unsigned pick = random() % 4;
      byte = static_cast<std::uint8_t>(!status ? random() % 0x80
                                       : pick == 0 ? 0xF7
                                       : pick == 1 ? 0xF8 + random() % 8
                                       : pick == 2 ? 0xF0
                                                   : 0x80 + random() % 0x78);
    }
    const Arrived arrived = sendAndRead(bytes);
    ASSERT_EQ(arrived.packets, packetsCutAt255(bytes));
    ASSERT_EQ(arrived.sends, 1u);
  }
}

// The model itself: a list whose packets together break Apple's rules is
// refused, one that keeps them is sent.
TEST_F(CoreMIDI, TheModelRefusesRunningStatusFromOnePacketToTheNext) {
  struct Case {
    std::vector<const char*> packets;
    bool refused;
  };
  const Case cases[] = {
      {{"90 3C 64", "3E 64"}, true},
      {{"90 3C 64", "F8", "3E 64"}, true},  // real-time leaves running status alone
      {{"90 3C", "3E 64"}, true},           // as does a message cut short
      {{"90 3C 64", "90 3E 64"}, false},
      {{"3C 64", "90 3C 64"}, false},  // data with no status before it
      {{"F0 01", "02 F7", "03"}, false},
      {{"90 3C 64", "F0 01", "02 F7"}, false},
      {{"90 3C 64", "F3 05", "06"}, false},
      {{"90 3C 64", "F7", "3E"}, false},
      {{"90 3C 64", "F4 01", "3E"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.packets));
    fakeCoreMIDI::reset();
    alignas(MIDIPacketList) Byte storage[1024];
    auto* list = reinterpret_cast<MIDIPacketList*>(storage);
    MIDIPacket* packet = MIDIPacketListInit(list);
    for (const char* hex : c.packets) {
      if (list->numPackets > 0) packet = MIDIPacketNext(packet);
      const std::vector<std::uint8_t> bytes = bytesOf(hex);
      packet->timeStamp = 0;
      packet->length = static_cast<UInt16>(bytes.size());
      std::copy(bytes.begin(), bytes.end(), packet->data);
      ++list->numPackets;
    }
    EXPECT_EQ(MIDISend(outPort, 0x1000, list) != 0, c.refused);
    EXPECT_EQ(fakeCoreMIDI::rejections().size(), c.refused ? 1u : 0u);
  }
}

// Whole messages fill packets up to 256 bytes; a SysEx, and bytes that form
// no message, go in packets of 255, which CoreMIDI's USB driver packs into
// USB-MIDI events of 3 bytes without a remainder.
TEST_F(CoreMIDI, PacketsAreFilledWithWholeMessagesAndSysExIsCutAt255) {
  const auto repeat = [](std::vector<std::uint8_t> start, const std::vector<std::uint8_t>& unit, std::size_t times,
                         std::vector<std::uint8_t> end) {
    for (std::size_t i = 0; i < times; ++i) start.insert(start.end(), unit.begin(), unit.end());
    start.insert(start.end(), end.begin(), end.end());
    return start;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> packets;
  };
  const Case cases[] = {
      {"86 note-ons", repeat({}, {0x90, 0x3C, 0x64}, 86, {}), {255, 3}},
      {"129 program changes", repeat({}, {0xC0, 0x05}, 129, {}), {256, 2}},
      {"clocks", repeat({}, {0xF8}, 600, {}), {256, 256, 88}},
      {"a SysEx of 600", repeat({0xF0}, {0x11}, 598, {0xF7}), {255, 255, 90}},
      {"a SysEx of 510 and a note", repeat({0xF0}, {0x11}, 508, {0xF7, 0x90, 0x3C, 0x64}), {255, 255, 3}},
      {"a SysEx unended", repeat({0xF0}, {0x11}, 300, {}), {255, 46}},
      // Where the sender's pieces of 256 end just before or at an F7.
      {"a SysEx of 257", repeat({0xF0}, {0x11}, 255, {0xF7}), {255, 2}},
      {"a SysEx of 256, data with no status after it", repeat({0xF0}, {0x11}, 254, {0xF7, 0x01, 0x02}), {255, 1, 2}},
      {"a SysEx of 256, another after it", repeat({0xF0}, {0x11}, 254, {0xF7, 0xF0, 0x01, 0xF7}), {255, 1, 3}},
      {"data with no status", repeat({}, {0x22}, 600, {}), {255, 255, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Arrived arrived = sendAndRead(c.bytes);
    EXPECT_EQ(arrived.lengths(), c.packets);
    EXPECT_TRUE(arrived.joined() == c.bytes) << "bytes lost, reordered or corrupted";
    EXPECT_EQ(arrived.sends, 1u);
  }
}

// A message too long for one list of 64 KiB goes in several, each message
// whole in one of them; one that fits goes in one.
TEST_F(CoreMIDI, ListsPast64KiBGoInSeveralSendsWithEveryMessageWhole) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::size_t fewestSends;
    std::size_t mostSends;
  };
  std::vector<std::uint8_t> mixed{0xC0, 0x05};  // so that no 256-byte count falls between two notes
  for (std::size_t i = 0; i < 50'000; ++i) mixed.insert(mixed.end(), {0x90, static_cast<std::uint8_t>(i % 128), 0x40});
  std::vector<std::uint8_t> clocked{0xF0};  // a clock after every byte of a SysEx: a packet for each byte
  for (std::size_t i = 0; i < 8'000; ++i) clocked.insert(clocked.end(), {static_cast<std::uint8_t>(i % 128), 0xF8});
  clocked.push_back(0xF7);
  auto sysex = notes(200'000);
  sysex.front() = 0xF0;
  for (std::size_t i = 1; i < sysex.size(); ++i) sysex[i] &= 0x7F;
  const Case cases[] = {
      {"20,000 notes", notes(60'000), 1, 1},
      {"50,000 notes after a program change", mixed, 3, 3},
      {"a SysEx of 200,000 bytes", sysex, 4, 4},
      {"a SysEx with clocks inside", clocked, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Arrived arrived = sendAndRead(c.bytes);
    EXPECT_TRUE(arrived.joined() == c.bytes) << "bytes lost, reordered or corrupted";
    EXPECT_GE(arrived.sends, c.fewestSends);
    EXPECT_LE(arrived.sends, c.mostSends);
  }
  // Every note arrived whole: the first packet after the program change
  // starts with a status byte, as does every other one.
  const Arrived arrived = sendAndRead(mixed);
  for (std::size_t i = 0; i < arrived.packets.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(arrived.packets[i][0] & 0x80);
    if (i > 0) {
      EXPECT_EQ(arrived.packets[i].size() % 3, 0u);
    }
  }
}

// All the bytes that arrived at the destination, in order.
std::vector<std::uint8_t> arrivedAt(MIDIEndpointRef destination) {
  std::vector<std::uint8_t> bytes;
  for (const fakeCoreMIDI::Send& s : fakeCoreMIDI::sends())
    if (s.destination == destination)
      for (const fakeCoreMIDI::SentPacket& packet : s.packets) bytes.insert(bytes.end(), packet.data.begin(), packet.data.end());
  return bytes;
}

// Each command goes to CoreMIDI by its end, in one send while its packets
// fit in one list: nothing waits for the reader's flush, nor for a command
// to another destination.
TEST_F(CoreMIDI, EachCommandGoesOutByItsEnd) {
  fakeCoreMIDI::reset();
  std::vector<std::uint8_t> notesCutShort{0xC0, 0x05};
  while (notesCutShort.size() < 5000) notesCutShort.insert(notesCutShort.end(), {0x90, 0x3C, 0x64});
  notesCutShort.push_back(0x90);  // a note cut short by the end
  send(notesCutShort, 0x1000);
  EXPECT_TRUE(arrivedAt(0x1000) == notesCutShort) << "the end did not go with the rest";
  EXPECT_EQ(fakeCoreMIDI::sends().size(), 1u);
  send(std::vector<std::uint8_t>{0xF0, 0x01}, 0x1001);
  EXPECT_EQ(hexOf(arrivedAt(0x1001)), "F0 01");
  EXPECT_EQ(fakeCoreMIDI::sends().size(), 2u);
  midi::flushSends();
  EXPECT_EQ(fakeCoreMIDI::sends().size(), 2u) << "the flush found something held";
  EXPECT_TRUE(fakeCoreMIDI::rejections().empty());
}

// A command ends with its last list, however many it takes: the next command
// to the same destination, sent before any flush, is not read as its running
// status.
TEST_F(CoreMIDI, ACommandInSeveralListsEndsWithTheLast) {
  for (const std::size_t bytes : {60'000, 65'536, 130'000}) {
    SCOPED_TRACE(bytes);
    fakeCoreMIDI::reset();
    std::vector<std::uint8_t> command{0xC0, 0x05};
    while (command.size() < bytes) command.push_back(static_cast<std::uint8_t>(command.size() % 128));
    send(command, 0x1000);
    send(std::vector<std::uint8_t>{0x07, 0x08}, 0x1000);
    midi::flushSends();
    const std::vector<fakeCoreMIDI::Send> sends = fakeCoreMIDI::sends();
    ASSERT_FALSE(sends.empty());
    EXPECT_EQ(hexOf(sends.back().packets.back().data), "07 08");
    std::vector<std::uint8_t> expected = command;
    expected.insert(expected.end(), {0x07, 0x08});
    std::vector<std::uint8_t> arrived = arrivedAt(0x1000);
    std::erase(arrived, 0xC0);
    std::erase(expected, 0xC0);
    EXPECT_TRUE(arrived == expected) << "bytes lost, reordered or corrupted";
    EXPECT_TRUE(fakeCoreMIDI::rejections().empty());
  }
}

// The service builds every list in one buffer made at start-up: a command,
// however long, costs no allocation, whether it takes one list or several.
TEST_F(CoreMIDI, ACommandAllocatesNothing) {
  std::vector<std::uint8_t> sysex(200'000, 0x11);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  const std::vector<std::vector<std::uint8_t>> commands{
      {0x90, 0x3C, 0x64}, notes(6'000), std::vector<std::uint8_t>(sysex.begin(), sysex.begin() + 600), sysex};
  fakeCoreMIDI::countSendsOnly(true);
  for (const auto& command : commands) send(command, 0x1000);
  const std::size_t sendsBefore = fakeCoreMIDI::sendCalls();
  const std::size_t before = allocationCount::allocations;
  for (int round = 0; round < 20; ++round)
    for (const auto& command : commands) send(command, 0x1000 + round % 2);
  EXPECT_EQ(allocationCount::allocations - before, 0u);
  EXPECT_GE(fakeCoreMIDI::sendCalls() - sendsBefore, 20u * (commands.size() + 3)) << "fewer sends than lists";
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
