// The WinMM service on an in-memory WinMM of our own (winmm/fake.h).
#include <gtest/gtest.h>

#include <chrono>

#include "midi/resolver.h"
#include "midi/sender.h"
#include "midi/winmm/main_loop.h"
#include "winmm/fake.h"

namespace {

using fakeWinMM::longMessage;
using fakeWinMM::Message;
using fakeWinMM::shortMessage;
using Bytes = std::vector<std::uint8_t>;

// A SysEx of `length` bytes whose data bytes count up, so that a lost or
// reordered byte shows.
Bytes countingSysex(std::size_t length) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i % 128);
  bytes.front() = 0xF0;
  bytes.back() = 0xF7;
  return bytes;
}

class WinMM : public testing::Test {
 protected:
  void SetUp() override {
    fakeWinMM::reset();
    // A stalled driver is given up on in a test's time rather than a user's.
    winmm::stallTime = std::chrono::milliseconds(400);
    start();
  }

  void start() {
    ASSERT_EQ(midi::clientCreate("Vellodar", handleNotification, &client), 0);
    ASSERT_EQ(midi::outputPortCreate(client, "Vellodar SysEx", &outPort), 0);
    handleNotification({midi::setupChanged, sizeof(midi::Notification)});
  }

  // Resolves the name and sends the bytes, as a command does.
  void command(std::string_view name, const Bytes& bytes) {
    const auto endpoint = destination(name);
    ASSERT_TRUE(endpoint) << name;
    send(bytes, *endpoint);
  }

  // Each test ends as the bridge does at exit, so that a device left open
  // shows as a leak.
  void TearDown() override {
    winmm::closeAll();
    EXPECT_EQ(fakeWinMM::violations(), std::vector<std::string>{});
  }
};

TEST_F(WinMM, BytesAreCutIntoShortAndLongMessages) {
  struct Case {
    Bytes bytes;
    std::vector<Message> sent;
  };
  const Bytes sysex = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
  const Case cases[] = {
      {{0x90, 0x3C, 0x64}, {shortMessage(0x643C90)}},
      {{0x90, 0x3C, 0x64, 0x3E, 0x00}, {shortMessage(0x643C90), shortMessage(0x003E90)}},  // running status
      {{0xC0, 0x05, 0x06}, {shortMessage(0x05C0), shortMessage(0x06C0)}},
      {{0xD3, 0x40}, {shortMessage(0x40D3)}},
      {{0xE0, 0x00, 0x40}, {shortMessage(0x4000E0)}},
      {{0xF2, 0x01, 0x02, 0xF1, 0x10, 0xF3, 0x05, 0xF6}, {shortMessage(0x0201F2), shortMessage(0x10F1), shortMessage(0x05F3), shortMessage(0xF6)}},
      {{0xF3, 0x05, 0x06}, {shortMessage(0x05F3), longMessage({0x06})}},  // no running status after system common
      {{0xF8, 0xFA, 0xFF}, {shortMessage(0xF8), shortMessage(0xFA), shortMessage(0xFF)}},
      {sysex, {longMessage(sysex)}},
      {{0xF0, 0x01, 0xF8, 0x02, 0xF7}, {longMessage({0xF0, 0x01}), shortMessage(0xF8), longMessage({0x02, 0xF7})}},
      {{0x90, 0xF8, 0x3C, 0x64}, {shortMessage(0xF8), shortMessage(0x643C90)}},
      {{0x3C, 0x64}, {longMessage({0x3C, 0x64})}},  // data with no status before it
      {{0xF7, 0x90, 0x3C, 0x64}, {longMessage({0xF7}), shortMessage(0x643C90)}},
      {{0xF4, 0x01}, {longMessage({0xF4, 0x01})}},  // an undefined status takes the data after it
      {{0xF5, 0xF9, 0xFD}, {longMessage({0xF5}), longMessage({0xF9}), longMessage({0xFD})}},
      {{0x90, 0x3C}, {longMessage({0x90, 0x3C})}},  // cut short by the end
      {{0x90, 0x3C, 0x80, 0x3C, 0x00}, {longMessage({0x90, 0x3C}), shortMessage(0x003C80)}},
      {{0x90, 0x3C, 0x64, 0x3E}, {shortMessage(0x643C90), longMessage({0x3E})}},
      {{0xF0, 0x01, 0x90, 0x3C, 0x64}, {longMessage({0xF0, 0x01}), shortMessage(0x643C90)}},
  };
  const int synth = fakeWinMM::plug({u"Synth"});
  for (const auto& [bytes, sent] : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    const std::size_t before = fakeWinMM::received(synth).size();
    command("Synth", bytes);
    const std::vector<Message> all = fakeWinMM::received(synth);
    EXPECT_EQ(std::vector<Message>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), sent);
  }
}

TEST_F(WinMM, LongMessagesGoInBuffersOfAtMost256BytesEachFinishedBeforeTheNext) {
  const int synth = fakeWinMM::plug({u"Synth"});
  fakeWinMM::setBufferDelay(synth, std::chrono::milliseconds(20));
  const Bytes sysex = countingSysex(1000);
  command("Synth", sysex);
  command("Synth", {0x90, 0x3C, 0x64});
  const std::vector<Message> sent = fakeWinMM::received(synth);
  ASSERT_EQ(sent.size(), 5u);
  Bytes joined;
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(sent[i].isLong);
    EXPECT_EQ(sent[i].bytes.size(), i < 3 ? 256u : 232u);
    joined.insert(joined.end(), sent[i].bytes.begin(), sent[i].bytes.end());
  }
  EXPECT_TRUE(joined == sysex) << "bytes lost, reordered or corrupted";
  EXPECT_EQ(sent[4], shortMessage(0x643C90));
}

TEST_F(WinMM, AStalledDriverIsResetRatherThanWaitedForForever) {
  const int synth = fakeWinMM::plug({u"Synth"});
  fakeWinMM::setBufferDelay(synth, std::chrono::milliseconds(-1));
  command("Synth", {0xF0, 0x01, 0xF7});
  command("Synth", {0x90, 0x3C, 0x64});
  EXPECT_EQ(fakeWinMM::received(synth), (std::vector<Message>{longMessage({0xF0, 0x01, 0xF7}), shortMessage(0x643C90)}));
}

TEST_F(WinMM, ADriverThatKeepsABufferThroughAResetIsGivenUp) {
  const int synth = fakeWinMM::plug({u"Synth"});
  const int piano = fakeWinMM::plug({u"Piano"});
  fakeWinMM::keepBuffers(synth);
  command("Synth", {0xF0, 0x01, 0xF7});
  command("Piano", {0x90, 0x3C, 0x64});
  EXPECT_EQ(fakeWinMM::received(synth), std::vector<Message>{longMessage({0xF0, 0x01, 0xF7})});
  EXPECT_EQ(fakeWinMM::received(piano), std::vector<Message>{shortMessage(0x643C90)});
}

// A SysEx that takes longer than the idle time must not leave its device
// idle the moment it ends.
TEST_F(WinMM, TheIdleTimeCountsFromTheEndOfASend) {
  const int synth = fakeWinMM::plug({u"Synth"});
  fakeWinMM::setBufferDelay(synth, std::chrono::milliseconds(300));
  command("Synth", countingSysex(1000));
  winmm::turnMainLoop(winmm::Clock::now());
  EXPECT_TRUE(fakeWinMM::isOpen(synth));
}

TEST_F(WinMM, NamesAreConvertedFromUtf16AndTheFriendlyNameIsTheDisplayName) {
  struct Case {
    fakeWinMM::DeviceSetup device;
    std::string name;
    std::string displayName;
  };
  const Case cases[] = {
      {{u"Synth"}, "Synth", "Synth"},
      {{u"USB MIDI", u"Studio Keyboard Port 1", u"\\\\?\\usb#a"}, "USB MIDI", "Studio Keyboard Port 1"},
      {{u"USB MIDI", u"", u"\\\\?\\usb#b"}, "USB MIDI", "USB MIDI"},
      {{u"Ünïcødé 🎹 Port"}, "Ünïcødé 🎹 Port", "Ünïcødé 🎹 Port"},
      {{u"A\xD800" u"B", u"Piano \xDC00"}, "A\uFFFDB", "A\uFFFDB"},
      {{u"Lone \xDC00", u"Piano \xD83C", u"\\\\?\\usb#c"}, "Lone \uFFFD", "Piano \uFFFD"},
      {{u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"}, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"},
      {{u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa🎹"}, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\uFFFD", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\uFFFD"},
  };
  std::vector<DestinationNames> expected;
  for (const Case& c : cases) {
    fakeWinMM::plug(c.device);
    expected.push_back({c.displayName, c.name});
  }
  const std::vector<DestinationNames> listed = destinationNames();
  ASSERT_EQ(listed.size(), expected.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].name, expected[i].name) << i;
    EXPECT_EQ(listed[i].displayName, expected[i].displayName) << i;
  }
  EXPECT_EQ(destination("studio keyboard port 1"), destination("USB MIDI"));
  EXPECT_TRUE(destination("ünïcødé 🎹 port"));
}

// Devices with interface paths, as USB devices and the GS Wavetable Synth
// have: the drivers answer the path query for a device number only.
const fakeWinMM::DeviceSetup piano{u"Piano", u"", u"\\\\?\\usb#piano"};
const fakeWinMM::DeviceSetup synth{u"Synth", u"", u"\\\\?\\usb#synth"};
const fakeWinMM::DeviceSetup other{u"Other", u"", u"\\\\?\\usb#other"};

// A remembered name must reach its own device, whatever came or went since
// it was resolved and whether or not Windows said so yet.
TEST_F(WinMM, AMessageReachesTheDeviceItsNameFoundWhenNumbersShift) {
  struct Case {
    const char* what;
    void (*change)(int first, int second);
    bool delivered;
  };
  const Case cases[] = {
      {"a device plugged in before it", [](int, int) { fakeWinMM::plug(other, 0); }, true},
      {"the device before it unplugged", [](int first, int) { fakeWinMM::unplug(first); }, true},
      {"another plugged in while it opens", [](int, int) { fakeWinMM::plugBeforeNextOpen(other); }, true},
      {"a busy one plugged in while it opens", [](int, int) { fakeWinMM::plugBeforeNextOpen(other, true); }, true},
      {"the one before it busy when another is plugged in while it opens",
       [](int first, int) {
         fakeWinMM::setBusy(first, true);
         fakeWinMM::plugBeforeNextOpen(other);
       },
       true},
      {"it unplugged and another in its place",
       [](int, int second) {
         fakeWinMM::unplug(second);
         fakeWinMM::plug(other);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    winmm::closeAll();
    fakeWinMM::reset();
    handleNotification({midi::setupChanged, sizeof(midi::Notification)});
    const int first = fakeWinMM::plug(piano);
    const int second = fakeWinMM::plug(synth);
    const auto synth = destination("Synth");
    ASSERT_TRUE(synth);
    c.change(first, second);
    testing::internal::CaptureStderr();
    send(Bytes{0x90, 0x3C, 0x64}, *synth);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(fakeWinMM::received(second).size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(fakeWinMM::received(first), std::vector<Message>{});
    for (int serial = second + 1; serial <= second + 2; ++serial)
      if (fakeWinMM::opens(serial) > 0) {
        EXPECT_EQ(fakeWinMM::received(serial), std::vector<Message>{});
        EXPECT_FALSE(fakeWinMM::isOpen(serial)) << "a device opened by mistake was left open";
      }
  }
}

TEST_F(WinMM, DevicesWithTheSameNameAreToldApartByTheirInterface) {
  const int first = fakeWinMM::plug({u"USB MIDI", u"", u"\\\\?\\usb#1"});
  const int second = fakeWinMM::plug({u"USB MIDI", u"", u"\\\\?\\usb#2"});
  ASSERT_EQ(midi::destinationCount(), 2u);
  const MIDIEndpointRef endpoint = midi::destinationAt(1);
  fakeWinMM::unplug(first);
  send(Bytes{0xF8}, endpoint);
  EXPECT_EQ(fakeWinMM::received(second), std::vector<Message>{shortMessage(0xF8)});
}

// Unplugged and plugged in again, a device is the same destination but its
// old handle is dead, whether or not Windows told of it yet.
TEST_F(WinMM, ADeviceThatCameBackIsOpenedAfresh) {
  fakeWinMM::plug(piano);
  const int before = fakeWinMM::plug(synth);
  command("Synth", {0x90, 0x3C, 0x64});
  fakeWinMM::unplug(before);
  const int after = fakeWinMM::plug(synth);
  command("Synth", {0x80, 0x3C, 0x00});
  EXPECT_EQ(fakeWinMM::received(after), std::vector<Message>{shortMessage(0x003C80)});
  EXPECT_FALSE(fakeWinMM::isOpen(before)) << "the dead handle was not closed";
  fakeWinMM::notifyInterface(true);
  winmm::turnMainLoop(winmm::Clock::now());
  EXPECT_FALSE(fakeWinMM::isOpen(after)) << "kept open across a setup change";
}

TEST_F(WinMM, ADeviceIsOpenedOnceAndClosedAfterASecondWithNothingSent) {
  const int synth = fakeWinMM::plug({u"Synth"});
  EXPECT_FALSE(fakeWinMM::isOpen(synth)) << "opened before anything was sent";
  const auto before = winmm::Clock::now();
  command("Synth", {0x90, 0x3C, 0x64});
  command("Synth", {0x80, 0x3C, 0x00});
  const auto after = winmm::Clock::now();
  EXPECT_TRUE(fakeWinMM::isOpen(synth));
  EXPECT_EQ(fakeWinMM::opens(synth), 1);
  const auto due = winmm::turnMainLoop(before + winmm::idleTime - std::chrono::milliseconds(1));
  EXPECT_TRUE(fakeWinMM::isOpen(synth));
  EXPECT_GE(due, before + winmm::idleTime);
  EXPECT_LE(due, after + winmm::idleTime);
  winmm::turnMainLoop(after + winmm::idleTime);
  EXPECT_FALSE(fakeWinMM::isOpen(synth));
  command("Synth", {0x90, 0x3C, 0x64});
  EXPECT_EQ(fakeWinMM::opens(synth), 2);
  EXPECT_EQ(fakeWinMM::received(synth).size(), 3u);
}

TEST_F(WinMM, ABusyDeviceDropsTheMessageWithALineOnStandardError) {
  const int synth = fakeWinMM::plug({u"Synth"});
  fakeWinMM::setBusy(synth, true);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  command("Synth", {0x90, 0x3C, 0x64});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "vellodar: Synth is in use by another program: message dropped\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  fakeWinMM::setBusy(synth, false);
  command("Synth", {0x90, 0x3C, 0x64});
  EXPECT_EQ(fakeWinMM::received(synth), std::vector<Message>{shortMessage(0x643C90)});
}

TEST_F(WinMM, DevicesComingAndGoingEmptyTheCacheOnTheMainLoop) {
  fakeWinMM::plug({u"Synth"});
  for (const bool arrival : {true, false}) {
    SCOPED_TRACE(arrival);
    ASSERT_TRUE(destination("Synth"));
    fakeWinMM::notifyInterface(arrival);
    EXPECT_EQ(cache.size(), 1u) << "emptied outside the main loop";
    winmm::turnMainLoop(winmm::Clock::now());
    EXPECT_TRUE(cache.empty());
  }
}

TEST_F(WinMM, WithoutNotificationsTheMainLoopWatchesTheDeviceList) {
  fakeWinMM::refuseNotifications();
  fakeWinMM::plug({u"Synth"});
  start();
  const auto now = winmm::Clock::now();
  winmm::turnMainLoop(now);
  ASSERT_TRUE(destination("Synth"));
  const auto due = winmm::turnMainLoop(now + std::chrono::seconds(2));
  EXPECT_EQ(cache.size(), 1u) << "emptied with nothing changed";
  EXPECT_LE(due, now + std::chrono::seconds(3));
  fakeWinMM::plug({u"Piano"}, 0);
  winmm::turnMainLoop(now + std::chrono::seconds(4));
  EXPECT_TRUE(cache.empty());
}

TEST_F(WinMM, UnavailableOnlyWhenNoDriverIsThere) {
  EXPECT_EQ(midi::clientCreate("Vellodar", handleNotification, &client), 0) << "no device is not no WinMM";
  fakeWinMM::removeDriver();
  EXPECT_NE(midi::clientCreate("Vellodar", handleNotification, &client), 0);
}

}  // namespace
