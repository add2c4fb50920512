// The WinMM service on an in-memory WinMM of our own (winmm/fake.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>

#include "midi/framer.h"
#include "midi/resolver.h"
#include "midi/sender.h"
#include "midi/shared/piece_queue.h"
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

using namespace std::chrono_literals;

// What the bridge sent, without what the driver sent on each reset.
std::vector<Message> withoutResets(std::vector<Message> messages) {
  std::erase_if(messages, [](const Message& message) { return message.isReset; });
  return messages;
}

// Queues the bytes for the device as one command, cut into pieces as the
// sender cuts them for the service.
void queueTo(winmm::Outputs& outputs, MIDIEndpointRef endpoint, const Bytes& bytes) {
  struct ToOutputs final : midi::FramerSink {
    winmm::Outputs& outputs;
    MIDIEndpointRef endpoint;
    ToOutputs(winmm::Outputs& o, MIDIEndpointRef e) : outputs(o), endpoint(e) {}
    void message(std::span<const std::uint8_t> piece) override { outputs.queue(endpoint, winmm::shortKind, piece); }
    void passThrough(std::span<const std::uint8_t> piece, midi::RunPlace) override {
      outputs.queue(endpoint, winmm::longKind, piece);
    }
  } sink(outputs, endpoint);
  midi::Framer framer(sink, midi::maxPieceBytes, midi::cutShort);
  framer.putLast(bytes);
  outputs.queue(endpoint, winmm::endKind, {});
}

// Sends the bytes as one command and waits until it has gone, with every
// other command held.
void sendTo(winmm::Outputs& outputs, MIDIEndpointRef endpoint, const Bytes& bytes) {
  queueTo(outputs, endpoint, bytes);
  outputs.drain();
}

// A device that will stall and a piano beside it, plugged in and found by
// name, for the cases where one device's stall must cost the other nothing.
struct StalledAndPiano {
  int stalled = fakeWinMM::plug({u"Stalled"});
  int piano = fakeWinMM::plug({u"Piano"});
  std::optional<MIDIEndpointRef> toStalled;
  std::optional<MIDIEndpointRef> toPiano;

  StalledAndPiano() {
    handleNotification({midi::setupChanged, sizeof(midi::Notification)});
    toStalled = destination("Stalled");
    toPiano = destination("Piano");
  }
  bool found() const { return toStalled && toPiano; }
  // A note to the piano after the stalled device's commands arrives alone
  // and at once, and no rule of WinMM was broken.
  void expectPianoUnheld(winmm::Outputs& outputs) const {
    sendTo(outputs, *toPiano, {0x90, 0x3C, 0x64});
    EXPECT_EQ(fakeWinMM::received(piano), std::vector<Message>{shortMessage(0x643C90)});
  }
};

class WinMM : public testing::Test {
 protected:
  void SetUp() override {
    fakeWinMM::reset();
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
    winmm::serviceOutputs().drain();
  }

  // Each test ends as the bridge does at exit, so that a device left open
  // shows as a leak.
  void TearDown() override {
    winmm::serviceOutputs().closeAll();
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

// A long command is cut into messages as one: running status holds through
// it, and every message goes whole.
TEST_F(WinMM, ALongCommandIsCutIntoMessagesAsOne) {
  struct Case {
    const char* what;
    Bytes status;
    std::size_t dataBytes;  // per message
  };
  const Case cases[] = {
      {"note-ons in running status", {0x90}, 2},
      {"note-ons after a program change", {0xC0, 0x05}, 3},
      {"program changes in running status", {0xC1}, 1},
  };
  const int synth = fakeWinMM::plug({u"Synth"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = fakeWinMM::received(synth).size();
    Bytes bytes = c.status;
    std::vector<Message> expected;
    if (c.status.size() > 1) expected.push_back(shortMessage(0x05C0));
    for (std::uint32_t key = 0; bytes.size() < 100'000; key = (key + 1) % 128) {
      if (c.dataBytes == 3) bytes.push_back(0x90);
      bytes.push_back(static_cast<std::uint8_t>(key));
      if (c.dataBytes > 1) bytes.push_back(0x64);
      expected.push_back(shortMessage(c.dataBytes == 1 ? 0xC1 | key << 8 : 0x640090 | key << 8));
    }
    command("Synth", bytes);
    midi::flushSends();
    const std::vector<Message> all = fakeWinMM::received(synth);
    const std::vector<Message> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(sent.size(), expected.size());
    if (sent.size() != expected.size()) continue;
    const auto wrong = std::mismatch(sent.begin(), sent.end(), expected.begin());
    EXPECT_TRUE(wrong.first == sent.end()) << "message " << wrong.first - sent.begin() << " went as "
                                           << testing::PrintToString(*wrong.first);
  }
}

// Outputs that give a driver up in a test's time rather than a user's.
constexpr winmm::Timing shortTiming{600ms, 30ms};

// A stalled driver costs one stall: its SysEx is ended with the F7 that
// midiOutReset does not send, the rest of it dropped, and the device waited
// for only briefly from then on. What each case sends goes in the commands
// given, in order; then a note goes to another device.
TEST_F(WinMM, AStalledDriverIsResetOnceAndItsSysexEnded) {
  struct Case {
    const char* what;
    std::size_t passesOn;       // bytes of a buffer the driver passes on before it stalls
    std::vector<Bytes> commands;
    std::vector<Message> stalledGets;
    int resets;  // the stall, then each long message after it reset after the brief wait
  };
  const Message reset = fakeWinMM::resetMessages();
  const Bytes big = countingSysex(16 * 1024);
  const Bytes whole = countingSysex(600);
  const Bytes head(whole.begin(), whole.begin() + 300);
  Bytes tail(whole.begin() + 300, whole.end());
  tail.insert(tail.end(), {0x90, 0x3C, 0x64});
  const Case cases[] = {
      {"a 16 KiB SysEx cut where the driver was",
       100,
       {big},
       {longMessage(Bytes(big.begin(), big.begin() + 100)), reset, longMessage({0xF7}), reset},
       2},
      {"a SysEx passed on whole, then held",
       SIZE_MAX,
       {{0xF0, 0x01, 0xF7}, {0x90, 0x3C, 0x64}},
       {longMessage({0xF0, 0x01, 0xF7}), reset, longMessage({0xF7}), reset, shortMessage(0x643C90)},
       2},
      {"the rest of the SysEx in the next command, a note after it",
       SIZE_MAX,
       {head, tail},
       {longMessage(Bytes(head.begin(), head.begin() + 256)), reset, longMessage({0xF7}), reset,
        shortMessage(0x643C90)},
       2},
      {"a note ends the dropped rest; data with no status after it still goes",
       2,
       {{0xF0, 0x01, 0x02}, {0x03, 0x90, 0x3C, 0x64, 0xF3, 0x05, 0x06}},
       {longMessage({0xF0, 0x01}), reset, longMessage({0xF7}), reset, shortMessage(0x643C90),
        shortMessage(0x05F3), longMessage({0x06}), reset},
       3},
      {"a real-time byte inside the dropped rest still goes",
       2,
       {{0xF0, 0x01, 0x02}, {0x03, 0xF8, 0x04, 0xF7}},
       {longMessage({0xF0, 0x01}), reset, longMessage({0xF7}), reset, shortMessage(0xF8)},
       2},
      {"an undefined real-time byte inside the dropped rest goes and does not end it",
       2,
       {{0xF0, 0x01, 0x02}, {0x03, 0xF9, 0x04, 0xFD, 0x05, 0xF7}},
       {longMessage({0xF0, 0x01}), reset, longMessage({0xF7}), reset, longMessage({0xF9}), reset,
        longMessage({0xFD}), reset},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakeWinMM::reset();
    winmm::Outputs outputs(shortTiming);
    const StalledAndPiano devices;
    ASSERT_TRUE(devices.found());
    fakeWinMM::stallAfter(devices.stalled, c.passesOn);
    for (const Bytes& command : c.commands) sendTo(outputs, *devices.toStalled, command);
    devices.expectPianoUnheld(outputs);
    EXPECT_EQ(fakeWinMM::received(devices.stalled), c.stalledGets);
    EXPECT_EQ(fakeWinMM::resets(devices.stalled), c.resets) << "a stall per buffer";
    outputs.closeAll();
    EXPECT_EQ(fakeWinMM::violations(), std::vector<std::string>{});
  }
}

// Windows marks a buffer done before it signals the event: a sender woken
// by the event finds it done. A driver thread held up just after it
// signals must not make the sender take a finished buffer for a stall.
TEST_F(WinMM, ABufferTheDriverFinishedIsNeverReset) {
  winmm::Outputs outputs({200ms, 30ms});
  const int synth = fakeWinMM::plug({u"Synth"});
  fakeWinMM::setBufferDelay(synth, 10ms);
  fakeWinMM::pauseAfterSignal(synth, 300ms);
  const auto endpoint = destination("Synth");
  ASSERT_TRUE(endpoint);
  sendTo(outputs, *endpoint, {0xF0, 0x01, 0xF7});
  EXPECT_EQ(fakeWinMM::resets(synth), 0);
  EXPECT_EQ(fakeWinMM::received(synth), std::vector<Message>{longMessage({0xF0, 0x01, 0xF7})});
  outputs.closeAll();
}

// midiOutReset turns off every note on every channel and releases the
// sustain pedal: the notes a host left sounding on a device that stalled stop
// with the reset, and what comes after it sounds again.
TEST_F(WinMM, AResetAfterAStallTurnsOffTheNotesTheDeviceWasSounding) {
  winmm::Outputs outputs(shortTiming);
  const int synth = fakeWinMM::plug({u"Synth"});
  const auto endpoint = destination("Synth");
  ASSERT_TRUE(endpoint);
  // A key held, and one let go with the pedal down.
  sendTo(outputs, *endpoint, {0x90, 0x3C, 0x64, 0xB1, 0x40, 0x7F, 0x91, 0x40, 0x64, 0x81, 0x40, 0x00});
  ASSERT_EQ(fakeWinMM::sounding(synth), 2);
  fakeWinMM::stallAfter(synth, 2);
  sendTo(outputs, *endpoint, {0xF0, 0x01, 0x02, 0x03, 0xF7});
  EXPECT_EQ(fakeWinMM::sounding(synth), 0);
  fakeWinMM::setBufferDelay(synth, 0ms);
  sendTo(outputs, *endpoint, {0x90, 0x3E, 0x64});
  EXPECT_EQ(fakeWinMM::sounding(synth), 1);
  const std::vector<Message> sent = fakeWinMM::received(synth);
  const std::vector<Message> afterNotes(sent.begin() + 4, sent.end());
  // The F7 goes to a driver still stalled, and is reset in its turn.
  const Message reset = fakeWinMM::resetMessages();
  EXPECT_EQ(afterNotes, (std::vector<Message>{longMessage({0xF0, 0x01}), reset, longMessage({0xF7}), reset,
                                              shortMessage(0x643E90)}));
  outputs.closeAll();
}

// Given up on, a device is waited for only briefly: a buffer it is slow
// over is reset. Once it finishes one in time, it is waited for as long as
// before.
TEST_F(WinMM, AStalledDeviceIsWaitedForBrieflyUntilItIsPromptAgain) {
  winmm::Outputs outputs(shortTiming);
  const int synth = fakeWinMM::plug({u"Synth"});
  const auto endpoint = destination("Synth");
  ASSERT_TRUE(endpoint);
  fakeWinMM::stallAfter(synth, SIZE_MAX);
  sendTo(outputs, *endpoint, {0xF0, 0x01, 0xF7});
  ASSERT_EQ(fakeWinMM::resets(synth), 2);
  // Slower than the brief wait, well within the stall time.
  constexpr auto slow = 150ms;
  fakeWinMM::setBufferDelay(synth, slow);
  sendTo(outputs, *endpoint, {0xF0, 0x02, 0xF7});
  EXPECT_EQ(fakeWinMM::resets(synth), 4) << "waited for as long as before";
  fakeWinMM::setBufferDelay(synth, 0ms);
  sendTo(outputs, *endpoint, {0xF0, 0x03, 0xF7});
  fakeWinMM::setBufferDelay(synth, slow);
  const Bytes sysex = countingSysex(600);
  sendTo(outputs, *endpoint, sysex);
  EXPECT_EQ(fakeWinMM::resets(synth), 4) << "still given up after a prompt buffer";
  const std::vector<Message> sent = withoutResets(fakeWinMM::received(synth));
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[2], longMessage({0xF0, 0x02, 0xF7}));
  EXPECT_EQ(sent[4], longMessage({0xF0, 0x03, 0xF7}));
  Bytes joined;
  for (std::size_t i = 5; i < 8; ++i) joined.insert(joined.end(), sent[i].bytes.begin(), sent[i].bytes.end());
  EXPECT_TRUE(joined == sysex) << "the SysEx was cut";
}

// The long messages a piece of a command goes in: at most 256 bytes each.
std::vector<Message> inBuffers(const Bytes& bytes) {
  std::vector<Message> buffers;
  for (std::size_t at = 0; at < bytes.size(); at += 256)
    buffers.push_back(longMessage(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 256)))));
  return buffers;
}

// A driver may answer that its hardware is busy with other data
// (MIDIERR_NOTREADY): it has not taken the message. Not ready for a while,
// well within the stall time, the device gets every message whole, in order,
// and is not reset.
TEST_F(WinMM, ADriverNotReadyForAWhileGetsEveryMessageWholeAndInOrder) {
  struct Case {
    const char* what;
    Bytes bytes;
    int taken;  // messages the driver takes before it is not ready
    std::vector<Message> sent;
  };
  const Bytes sysex = countingSysex(600);
  Bytes mixed = {0x90, 0x3C, 0x64, 0x3E, 0x64};
  mixed.insert(mixed.end(), sysex.begin(), sysex.end());
  mixed.insert(mixed.end(), {0x80, 0x3C, 0x00});
  std::vector<Message> mixedSent = {shortMessage(0x643C90), shortMessage(0x643E90)};
  for (const Message& buffer : inBuffers(sysex)) mixedSent.push_back(buffer);
  mixedSent.push_back(shortMessage(0x003C80));
  const Case cases[] = {
      {"a note", {0x90, 0x3C, 0x64}, 0, {shortMessage(0x643C90)}},
      {"a 600-byte SysEx", sysex, 0, inBuffers(sysex)},
      {"a 600-byte SysEx, not ready from its second buffer", sysex, 1, inBuffers(sysex)},
      {"notes around a SysEx", mixed, 0, mixedSent},
      {"notes around a SysEx, not ready from the SysEx on", mixed, 2, mixedSent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakeWinMM::reset();
    winmm::Outputs outputs;
    const int synth = fakeWinMM::plug({u"Synth"});
    handleNotification({midi::setupChanged, sizeof(midi::Notification)});
    const auto endpoint = destination("Synth");
    ASSERT_TRUE(endpoint);
    fakeWinMM::notReady(synth, 50ms, c.taken);
    sendTo(outputs, *endpoint, c.bytes);
    EXPECT_GT(fakeWinMM::notReadyAnswers(synth), 0) << "the driver was always ready";
    EXPECT_EQ(fakeWinMM::received(synth), c.sent);
    EXPECT_EQ(fakeWinMM::resets(synth), 0);
    outputs.closeAll();
    EXPECT_EQ(fakeWinMM::violations(), std::vector<std::string>{});
  }
}

// A driver that stays not ready has stalled, as one that holds a buffer
// has: it is reset once, the message it did not take is dropped, a SysEx it
// cut is ended with F7 (once the driver takes that, and nothing goes before
// it) and its rest dropped, and the device is waited for only briefly from
// then on. Each case sends its commands while the driver stays not ready,
// then a note once it is ready again; then a note goes to another device.
TEST_F(WinMM, ADriverThatStaysNotReadyIsTreatedAsStalled) {
  struct Case {
    const char* what;
    int taken;  // messages the driver takes before it is not ready
    Bytes first;
    std::vector<Message> stalledGets;
    int resets;  // the stall, then each message after it reset after the brief wait
  };
  const Message reset = fakeWinMM::resetMessages();
  const Bytes sysex = countingSysex(600);
  const Case cases[] = {
      {"a note", 0, {0x90, 0x3C, 0x64}, {reset, reset, shortMessage(0x643E90)}, 2},
      {"a SysEx from its first buffer", 0, sysex, {reset, reset, reset, longMessage({0xF7}), shortMessage(0x643E90)}, 3},
      {"a SysEx from its second buffer",
       1,
       sysex,
       {inBuffers(sysex)[0], reset, reset, reset, longMessage({0xF7}), shortMessage(0x643E90)},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakeWinMM::reset();
    winmm::Outputs outputs(shortTiming);
    const StalledAndPiano devices;
    ASSERT_TRUE(devices.found());
    fakeWinMM::notReady(devices.stalled, std::chrono::hours(1), c.taken);
    sendTo(outputs, *devices.toStalled, c.first);
    sendTo(outputs, *devices.toStalled, {0x90, 0x3D, 0x64});
    fakeWinMM::notReady(devices.stalled, 0ms);
    sendTo(outputs, *devices.toStalled, {0x90, 0x3E, 0x64});
    devices.expectPianoUnheld(outputs);
    EXPECT_EQ(fakeWinMM::received(devices.stalled), c.stalledGets);
    EXPECT_EQ(fakeWinMM::resets(devices.stalled), c.resets) << "a stall per message";
    outputs.closeAll();
    EXPECT_EQ(fakeWinMM::violations(), std::vector<std::string>{});
  }
}

// Many drivers admit one program at a time, and a handle held counts as a
// program: the bridge's own handle, left open to a driver that kept its
// buffer through a reset, must be closed once the driver hands it back.
TEST_F(WinMM, ADriverThatKeepsABufferThroughAResetIsGivenUpUntilItHandsItBack) {
  winmm::Outputs outputs(shortTiming);
  const int synth = fakeWinMM::plug({u"Synth"});
  const int piano = fakeWinMM::plug({u"Piano"});
  fakeWinMM::keepBuffers(synth);
  const auto endpoints = std::pair(destination("Synth"), destination("Piano"));
  ASSERT_TRUE(endpoints.first && endpoints.second);
  sendTo(outputs, *endpoints.first, {0xF0, 0x01, 0xF7});
  sendTo(outputs, *endpoints.second, {0x90, 0x3C, 0x64});
  EXPECT_EQ(fakeWinMM::received(synth), (std::vector<Message>{longMessage({0xF0, 0x01, 0xF7}), fakeWinMM::resetMessages()}));
  EXPECT_EQ(fakeWinMM::received(piano), std::vector<Message>{shortMessage(0x643C90)});
  testing::internal::CaptureStderr();
  sendTo(outputs, *endpoints.first, {0x90, 0x3C, 0x64});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "vellodar: Synth is in use by another program: message dropped\n")
      << "while the driver keeps the buffer";
  const auto now = winmm::Clock::now();
  EXPECT_LE(winmm::turnMainLoop(outputs, now), now + 1s) << "the kept buffer is not looked at again";
  fakeWinMM::returnBuffers(synth);
  winmm::turnMainLoop(outputs, now + 1s);
  EXPECT_FALSE(fakeWinMM::isOpen(synth));
  testing::internal::CaptureStderr();
  sendTo(outputs, *endpoints.first, {0x90, 0x3C, 0x64});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(fakeWinMM::received(synth).back(), shortMessage(0x643C90));
  outputs.closeAll();
}

// What a device owes after a reset cut its SysEx, an F7 and the rest of that
// SysEx dropped, is the device's, not its handle's: a driver that kept the
// buffer through the reset leaves the handle retired, and the host's
// continuation must not complete, on a fresh handle, a SysEx whose middle
// was lost.
TEST_F(WinMM, ASysexCutByAResetStaysCutOnAFreshHandle) {
  winmm::Outputs outputs(shortTiming);
  const int synth = fakeWinMM::plug({u"Synth"});
  const auto endpoint = destination("Synth");
  ASSERT_TRUE(endpoint);
  fakeWinMM::keepBuffers(synth);
  sendTo(outputs, *endpoint, {0xF0, 0x01, 0x02, 0x03});
  fakeWinMM::returnBuffers(synth);
  winmm::turnMainLoop(outputs, winmm::Clock::now());
  ASSERT_FALSE(fakeWinMM::isOpen(synth)) << "the kept handle was not closed";
  sendTo(outputs, *endpoint, {0x04, 0x05, 0xF7});
  sendTo(outputs, *endpoint, {0x90, 0x3C, 0x64});
  EXPECT_EQ(withoutResets(fakeWinMM::received(synth)),
            (std::vector<Message>{longMessage({0xF0, 0x01, 0x02, 0x03}), longMessage({0xF7}), shortMessage(0x643C90)}));
  outputs.closeAll();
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
    winmm::serviceOutputs().closeAll();
    fakeWinMM::reset();
    handleNotification({midi::setupChanged, sizeof(midi::Notification)});
    const int first = fakeWinMM::plug(piano);
    const int second = fakeWinMM::plug(synth);
    const auto synth = destination("Synth");
    ASSERT_TRUE(synth);
    c.change(first, second);
    testing::internal::CaptureStderr();
    send(Bytes{0x90, 0x3C, 0x64}, *synth);
    winmm::serviceOutputs().drain();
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
  winmm::serviceOutputs().drain();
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
  winmm::turnMainLoop(winmm::serviceOutputs(), winmm::Clock::now());
  EXPECT_TRUE(fakeWinMM::isOpen(after)) << "closed on a setup change though still there";
}

// A synthesizer may start afresh when its last handle closes, forgetting
// its program: a device is held from its first message until it leaves.
TEST_F(WinMM, ADeviceIsHeldOpenFromItsFirstMessageUntilItLeaves) {
  const int synth = fakeWinMM::plug({u"Synth"});
  EXPECT_FALSE(fakeWinMM::isOpen(synth)) << "opened before anything was sent";
  const auto now = winmm::Clock::now();
  command("Synth", {0xC0, 0x05});
  for (const auto silence : {1s, 2s}) winmm::turnMainLoop(winmm::serviceOutputs(), now + silence);
  command("Synth", {0x90, 0x3C, 0x64});
  EXPECT_TRUE(fakeWinMM::isOpen(synth));
  EXPECT_EQ(fakeWinMM::opens(synth), 1) << "closed in the silence";
  EXPECT_EQ(fakeWinMM::received(synth), (std::vector<Message>{shortMessage(0x05C0), shortMessage(0x643C90)}));
  fakeWinMM::plug({u"Piano"}, 0);
  fakeWinMM::notifyInterface(true);
  winmm::turnMainLoop(winmm::serviceOutputs(), now + 3s);
  EXPECT_TRUE(fakeWinMM::isOpen(synth)) << "closed when another device arrived";
  fakeWinMM::unplug(synth);
  fakeWinMM::notifyInterface(false);
  winmm::turnMainLoop(winmm::serviceOutputs(), now + 4s);
  EXPECT_FALSE(fakeWinMM::isOpen(synth)) << "held after it left";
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

// Only the interface classes MIDI devices come under are a setup change: a
// USB stick is not.
TEST_F(WinMM, DevicesComingAndGoingEmptyTheCacheOnTheMainLoop) {
  using fakeWinMM::InterfaceClass;
  struct Case {
    InterfaceClass interfaceClass;
    bool arrival;
    bool empties;
  };
  const Case cases[] = {
      {InterfaceClass::audio, true, true},       {InterfaceClass::audio, false, true},
      {InterfaceClass::midiOutput, true, true},  {InterfaceClass::midiOutput, false, true},
      {InterfaceClass::disk, true, false},       {InterfaceClass::disk, false, false},
  };
  fakeWinMM::plug({u"Synth"});
  auto now = winmm::Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.interfaceClass) << " " << c.arrival);
    ASSERT_TRUE(destination("Synth"));
    fakeWinMM::notifyInterface(c.arrival, c.interfaceClass);
    EXPECT_EQ(cache.size(), 1u) << "emptied outside the main loop";
    winmm::turnMainLoop(winmm::serviceOutputs(), now += 10s);
    EXPECT_EQ(cache.empty(), c.empties);
  }
}

// Windows may announce a device before WinMM lists it: a name resolved in
// between finds another device, and the list changing later must correct it.
TEST_F(WinMM, ADeviceListedAfterItsNotificationIsFound) {
  fakeWinMM::plug({u"Synth Module"});
  const auto now = winmm::Clock::now();
  fakeWinMM::notifyInterface(true);
  winmm::turnMainLoop(winmm::serviceOutputs(), now);
  const auto early = destination("Synth");
  ASSERT_TRUE(early);
  fakeWinMM::plug({u"Synth"});
  const auto due = winmm::turnMainLoop(winmm::serviceOutputs(), now + 100ms);
  ASSERT_LT(due, winmm::Clock::time_point::max()) << "the list is not looked at again";
  winmm::turnMainLoop(winmm::serviceOutputs(), due);
  const auto late = destination("Synth");
  ASSERT_TRUE(late);
  EXPECT_NE(*late, *early);
  EXPECT_EQ(plainName(*late), "Synth");
}

TEST_F(WinMM, WithoutNotificationsTheMainLoopWatchesTheDeviceList) {
  fakeWinMM::refuseNotifications();
  fakeWinMM::plug({u"Synth"});
  start();
  const auto now = winmm::Clock::now();
  winmm::turnMainLoop(winmm::serviceOutputs(), now);
  ASSERT_TRUE(destination("Synth"));
  const auto due = winmm::turnMainLoop(winmm::serviceOutputs(), now + std::chrono::seconds(2));
  EXPECT_EQ(cache.size(), 1u) << "emptied with nothing changed";
  EXPECT_LE(due, now + std::chrono::seconds(3));
  fakeWinMM::plug({u"Piano"}, 0);
  winmm::turnMainLoop(winmm::serviceOutputs(), now + std::chrono::seconds(4));
  EXPECT_TRUE(cache.empty());
}

TEST_F(WinMM, UnavailableOnlyWhenNoDriverIsThere) {
  EXPECT_EQ(midi::clientCreate("Vellodar", handleNotification, &client), 0) << "no device is not no WinMM";
  fakeWinMM::removeDriver();
  EXPECT_NE(midi::clientCreate("Vellodar", handleNotification, &client), 0);
}

// The policy for a stalled driver, on its own: what it lets through of a
// SysEx a reset cut, and how long it waits, given the times it is handed.
TEST(StallPolicy, TheRestOfACutSysexIsDroppedButRealTimeBytes) {
  using Outcome = winmm::StallPolicy::Outcome;
  struct Step {
    Bytes piece;     // passed through, or a message when `isMessage`
    bool isMessage;
    Bytes goes;      // what of a piece passed through is to go
    bool owesEnd;    // after the step
  };
  struct Case {
    const char* what;
    Bytes cut;  // the long message the reset cut
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"data and its F7 dropped, then what follows goes",
       {0xF0, 0x01},
       {{{0x02, 0x03}, false, {}, true}, {{0x04, 0xF7}, false, {}, true}, {{0x05}, false, {0x05}, true}}},
      {"an undefined real-time byte goes and the dropping goes on",
       {0xF0, 0x01},
       {{{0xF9}, false, {0xF9}, true}, {{0x02}, false, {}, true}, {{0xFD}, false, {0xFD}, true},
        {{0x03, 0xF7}, false, {}, true}}},
      {"a real-time message leaves the dropping on, a note ends it",
       {0xF0, 0x01},
       {{{0xF8}, true, {}, true}, {{0x02}, false, {}, true}, {{0x90, 0x3C, 0x64}, true, {}, true},
        {{0x02}, false, {0x02}, true}}},
      {"a piece that begins with another status byte ends it and goes",
       {0xF0, 0x01},
       {{{0x02}, false, {}, true}, {{0xF4, 0x01}, false, {0xF4, 0x01}, true}}},
      {"a lone F7 is dropped and ends it",
       {0xF0, 0x01},
       {{{0xF7}, false, {}, true}, {{0x05}, false, {0x05}, true}}},
      {"a SysEx passed on whole is ended and nothing dropped",
       {0xF0, 0x01, 0xF7},
       {{{0x02}, false, {0x02}, true}}},
      {"no SysEx: nothing owed",
       {0x3C, 0x64},
       {{{0x02}, false, {0x02}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    winmm::StallPolicy policy({});
    policy.sent(c.cut, Outcome::reset);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(testing::PrintToString(step.piece));
      if (step.isMessage) {
        policy.message(step.piece[0]);
      } else {
        const auto goes = policy.passThrough(step.piece);
        EXPECT_EQ(Bytes(goes.begin(), goes.end()), step.goes);
      }
      EXPECT_EQ(policy.owesEnd(), step.owesEnd);
    }
  }
}

// Stalled once, a device is waited for briefly until a buffer is done in
// time; the end a reset left owing stays owed until it has gone, whatever
// became of the handle.
TEST(StallPolicy, ADeviceThatStalledIsWaitedForBrieflyAndOwedItsEnd) {
  using Outcome = winmm::StallPolicy::Outcome;
  const winmm::Timing timing{5000ms, 250ms};
  winmm::StallPolicy policy(timing);
  const winmm::Clock::time_point now{};
  EXPECT_EQ(policy.resetAt(now), now + 5000ms);
  EXPECT_EQ(policy.leaveAt(now), now + 5000ms);
  policy.sent(Bytes{0xF0, 0x01}, Outcome::kept);
  EXPECT_TRUE(policy.owesEnd());
  EXPECT_EQ(policy.resetAt(now), now + 250ms);
  policy.sent(Bytes{0x02}, Outcome::reset);
  EXPECT_TRUE(policy.owesEnd()) << "still owed";
  policy.ended();
  EXPECT_FALSE(policy.owesEnd());
  policy.sent(Bytes{0xF7}, Outcome::reset);
  EXPECT_FALSE(policy.owesEnd()) << "an F7 reset owes no other";
  EXPECT_EQ(policy.resetAt(now), now + 250ms);
  policy.sent(Bytes{0xF8}, Outcome::done);
  EXPECT_EQ(policy.resetAt(now), now + 5000ms) << "prompt again";
}


// Waits, up to a bound no healthy run comes near, until `done` holds.
template <typename Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}


// A device at a wire's pace takes its time over a long SysEx (a 64 KiB one
// takes 21 s on a MIDI cable): a note to another device goes out meanwhile,
// through the reader, the sender and the service as a host's command does.
TEST_F(WinMM, ASlowDeviceHoldsUpNoOther) {
  const int midiInterface = fakeWinMM::plug({u"Interface"});
  const int piano = fakeWinMM::plug({u"Piano"});
  fakeWinMM::setWireSpeed(midiInterface, 10'000);
  const auto endpoints = std::pair(destination("Interface"), destination("Piano"));
  ASSERT_TRUE(endpoints.first && endpoints.second);
  const Bytes sysex = countingSysex(16 * 1024);
  send(sysex, *endpoints.first);
  send(Bytes{0x90, 0x3C, 0x64}, *endpoints.second);
  EXPECT_TRUE(eventually([&] { return !fakeWinMM::received(piano).empty(); }));
  EXPECT_LT(fakeWinMM::received(midiInterface).size(), 64u) << "the note waited for the SysEx";
  winmm::serviceOutputs().drain();
  Bytes joined;
  for (const Message& message : fakeWinMM::received(midiInterface))
    joined.insert(joined.end(), message.bytes.begin(), message.bytes.end());
  EXPECT_TRUE(joined == sysex) << "the SysEx was not delivered whole";
}

// What is held for the devices is bounded by making the reader wait, so that
// a host writing faster than its slowest device is slowed, and nothing is
// dropped. What is held is what the reader has handed over and the driver
// has not handed back, counted as the outputs hold it.
TEST_F(WinMM, WhatIsHeldIsBoundedByMakingTheReaderWait) {
  constexpr std::size_t bound = 2048;
  winmm::Outputs outputs(shortTiming, bound);
  const int midiInterface = fakeWinMM::plug({u"Interface"});
  fakeWinMM::setWireSpeed(midiInterface, 50'000);
  const auto endpoint = destination("Interface");
  ASSERT_TRUE(endpoint);
  const Bytes sysex = countingSysex(16 * 1024);
  // The SysEx in pieces as the sender cuts it; what is held is at its most
  // just after a piece is handed over.
  std::vector<std::size_t> pieces;
  std::size_t mostHeld = 0;
  for (std::size_t at = 0; at < sysex.size(); at += midi::maxPieceBytes) {
    const std::size_t length = std::min(midi::maxPieceBytes, sysex.size() - at);
    outputs.queue(*endpoint, winmm::longKind, {sysex.data() + at, length});
    pieces.push_back(midi::PieceQueue::recordSize(length));
    std::size_t held = 0;
    for (std::size_t i = fakeWinMM::handedBack(midiInterface); i < pieces.size(); ++i) held += pieces[i];
    mostHeld = std::max(mostHeld, held);
  }
  outputs.queue(*endpoint, winmm::endKind, {});
  std::size_t taken = 0;
  for (const Message& message : fakeWinMM::received(midiInterface)) taken += message.bytes.size();
  EXPECT_GE(taken + bound, sysex.size()) << "the reader went on while more than the bound was held";
  EXPECT_LE(mostHeld, bound);
  EXPECT_GT(mostHeld, bound / 2) << "nothing was seen held: the bound went untried";
  outputs.drain();
  Bytes joined;
  for (const Message& message : fakeWinMM::received(midiInterface))
    joined.insert(joined.end(), message.bytes.begin(), message.bytes.end());
  EXPECT_TRUE(joined == sysex) << "bytes lost, reordered or corrupted";
  outputs.closeAll();
}

// A device that leaves has what is held for it dropped: the end of input
// does not wait for it. What is held for one that stays goes before exit.
TEST_F(WinMM, AtExitWhatIsHeldGoesButForADeviceThatLeft) {
  winmm::Outputs outputs({600ms, 30ms, 20s});
  const int leaves = fakeWinMM::plug({u"Leaves"});
  const int stays = fakeWinMM::plug({u"Stays"});
  for (const int serial : {leaves, stays}) fakeWinMM::setWireSpeed(serial, 20'000);
  const auto endpoints = std::pair(destination("Leaves"), destination("Stays"));
  ASSERT_TRUE(endpoints.first && endpoints.second);
  const Bytes sysex = countingSysex(8 * 1024);
  queueTo(outputs, *endpoints.first, sysex);
  queueTo(outputs, *endpoints.second, sysex);
  ASSERT_TRUE(eventually([&] { return fakeWinMM::received(leaves).size() >= 2; }));
  fakeWinMM::unplug(leaves);
  fakeWinMM::notifyInterface(false);
  winmm::turnMainLoop(outputs, winmm::Clock::now());
  const auto started = std::chrono::steady_clock::now();
  outputs.closeAll();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the exit waited for a device that left";
  EXPECT_LT(fakeWinMM::received(leaves).size(), 32u);
  EXPECT_EQ(fakeWinMM::received(stays).size(), 32u) << "the exit did not wait for what was held";
  EXPECT_FALSE(fakeWinMM::isOpen(stays));
}

// A device that takes nothing at all (its driver does not return from
// midiOutShortMsg) is given up at exit once it has taken nothing for the
// time given, and the bridge exits.
TEST_F(WinMM, AtExitADeviceThatTakesNothingIsGivenUpAfterAWhile) {
  auto outputs = std::make_unique<winmm::Outputs>(winmm::Timing{600ms, 30ms, 300ms});
  const int stuck = fakeWinMM::plug({u"Stuck"});
  const int piano = fakeWinMM::plug({u"Piano"});
  const auto endpoints = std::pair(destination("Stuck"), destination("Piano"));
  ASSERT_TRUE(endpoints.first && endpoints.second);
  fakeWinMM::holdCallers(stuck, true);
  const auto started = std::chrono::steady_clock::now();
  queueTo(*outputs, *endpoints.first, {0x90, 0x3C, 0x64, 0x3E, 0x64});
  queueTo(*outputs, *endpoints.second, {0x90, 0x3C, 0x64});
  outputs->closeAll();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << "given up before its time";
  EXPECT_EQ(fakeWinMM::received(piano), std::vector<Message>{shortMessage(0x643C90)});
  EXPECT_EQ(fakeWinMM::received(stuck), std::vector<Message>{shortMessage(0x643C90)});
  fakeWinMM::holdCallers(stuck, false);
  outputs.reset();
  EXPECT_EQ(fakeWinMM::received(stuck), std::vector<Message>{shortMessage(0x643C90)}) << "sent after it was given up";
}

// A device whose driver is never ready takes nothing: at exit it is given
// up once it has taken nothing for the time given, not waited for through
// every message held for it.
TEST_F(WinMM, AtExitADeviceNeverReadyIsGivenUpAfterAWhile) {
  auto outputs = std::make_unique<winmm::Outputs>(winmm::Timing{100ms, 30ms, 300ms});
  const int stuck = fakeWinMM::plug({u"Stuck"});
  const auto endpoint = destination("Stuck");
  ASSERT_TRUE(endpoint);
  fakeWinMM::notReady(stuck, std::chrono::hours(1));
  Bytes notes;
  for (int key = 0; key < 100; ++key) notes.insert(notes.end(), {0x90, static_cast<std::uint8_t>(key), 0x64});
  const auto started = std::chrono::steady_clock::now();
  queueTo(*outputs, *endpoint, notes);
  outputs->closeAll();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << "given up before its time";
  outputs.reset();
  EXPECT_GT(fakeWinMM::notReadyAnswers(stuck), 0);
  EXPECT_LT(fakeWinMM::resets(stuck), 100) << "waited for at exit through every message";
  EXPECT_EQ(withoutResets(fakeWinMM::received(stuck)), std::vector<Message>{});
}

// Devices of every pace at once: one that keeps up, one at a wire's pace,
// one stalled now and then for a while, one that leaves while messages are
// held for it; commands of notes, program changes, real-time bytes and
// SysExes to each at random, with what is held bounded tightly. Whatever
// the schedule: every device that stays gets exactly what was sent to it, in
// order; the one that leaves gets a part of its stream from the start, in
// order; what is held never passes the bound; and while a device holds a
// buffer and takes nothing, a note to another arrives. Seeds 1 to 30 run;
// VELLODAR_WINMM_DEVICES_SEED replays one.
struct Recorder final : midi::FramerSink {
  std::vector<Message>& into;
  explicit Recorder(std::vector<Message>& messages) : into(messages) {}
  void message(std::span<const std::uint8_t> bytes) override {
    std::uint32_t packed = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) packed |= std::uint32_t{bytes[i]} << (8 * i);
    into.push_back(shortMessage(packed));
  }
  void passThrough(std::span<const std::uint8_t> bytes, midi::RunPlace) override {
    into.push_back(longMessage({bytes.begin(), bytes.end()}));
  }
};

// What a piece takes where the outputs hold it, from the message its driver
// got: a long one's bytes, a short one's status and data bytes.
std::size_t heldSize(const Message& message) {
  if (message.isLong) return midi::PieceQueue::recordSize(message.bytes.size());
  const auto status = static_cast<std::uint8_t>(message.packed & 0xFF);
  const std::size_t length = status >= 0xF4 ? 1 : (status & 0xE0) == 0xC0 || status == 0xF1 || status == 0xF3 ? 2 : 3;
  return midi::PieceQueue::recordSize(length);
}

void simulateDevices(std::uint32_t seed) {
  std::mt19937 random(seed);
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  fakeWinMM::reset();
  constexpr std::size_t bound = 4096;
  // No driver here holds a buffer as long as the stall time, but for one
  // kept waiting behind another: nothing is reset.
  winmm::Outputs outputs({3s, 3s, 5s}, bound);
  enum { prompt, wire, stalls, leaves, count };
  const char16_t* names[count] = {u"Prompt", u"Wire", u"Stalls", u"Leaves"};
  int serials[count];
  for (int i = 0; i < count; ++i) serials[i] = fakeWinMM::plug({names[i]});
  fakeWinMM::setWireSpeed(serials[wire], 100'000);
  handleNotification({midi::setupChanged, sizeof(midi::Notification)});
  MIDIEndpointRef endpoints[count];
  for (int i = 0; i < count; ++i) {
    const auto endpoint = destination(i == prompt ? "Prompt" : i == wire ? "Wire" : i == stalls ? "Stalls" : "Leaves");
    ASSERT_TRUE(endpoint);
    endpoints[i] = *endpoint;
  }
  std::vector<Message> expected[count];
  const std::uint32_t commands = 80;
  const std::uint32_t leaveAt = below(commands);
  const std::uint32_t probeAt = below(commands);
  // What is held: each piece the reader handed over that its driver has not
  // handed back. Nothing is dropped for a device that stays, as nothing is
  // reset; the one that leaves counts until it does.
  const auto heldNow = [&](bool leaverCounts) {
    std::size_t held = 0;
    for (int i = 0; i < count; ++i)
      if (i != leaves || leaverCounts)
        for (std::size_t k = fakeWinMM::handedBack(serials[i]); k < expected[i].size(); ++k)
          held += heldSize(expected[i][k]);
    return held;
  };
  for (std::uint32_t command = 0; command < commands; ++command) {
    ASSERT_LE(heldNow(command <= leaveAt), bound) << "before command " << command;
    if (command == leaveAt) {
      fakeWinMM::unplug(serials[leaves]);
      fakeWinMM::notifyInterface(false);
      winmm::turnMainLoop(outputs, winmm::Clock::now());
    }
    if (command == probeAt) {
      // The stalled device takes nothing from its next buffer on, until
      // released: its driver holds the buffer, or is not ready for it.
      const bool notReady = below(2) == 0;
      SCOPED_TRACE(notReady ? "the stalled driver not ready" : "the stalled driver holding a buffer");
      outputs.drain();
      const int refusedBefore = fakeWinMM::notReadyAnswers(serials[stalls]);
      const auto stalled = [&] {
        return notReady ? fakeWinMM::notReadyAnswers(serials[stalls]) > refusedBefore : fakeWinMM::holding(serials[stalls]);
      };
      if (notReady)
        fakeWinMM::notReady(serials[stalls], std::chrono::hours(1));
      else
        fakeWinMM::stallAfter(serials[stalls], SIZE_MAX);
      const Bytes sysex = countingSysex(300);
      queueTo(outputs, endpoints[stalls], sysex);
      Recorder(expected[stalls]).passThrough({sysex.data(), 256}, {});
      Recorder(expected[stalls]).passThrough({sysex.data() + 256, sysex.size() - 256}, {});
      EXPECT_TRUE(eventually(stalled)) << "the reader waited for a device's stall";
      const std::size_t before = fakeWinMM::received(serials[prompt]).size();
      queueTo(outputs, endpoints[prompt], {0x90, 0x3C, 0x64});
      expected[prompt].push_back(shortMessage(0x643C90));
      EXPECT_TRUE(eventually([&] { return fakeWinMM::received(serials[prompt]).size() > before; }));
      EXPECT_TRUE(stalled() && fakeWinMM::resets(serials[stalls]) == 0) << "a note waited for another device's stall";
      if (notReady)
        fakeWinMM::notReady(serials[stalls], 0ms);
      else
        fakeWinMM::returnBuffers(serials[stalls]);
    }
    const std::uint32_t to = below(count);
    Bytes bytes;
    for (std::uint32_t messages = 1 + below(4); messages > 0; --messages) {
      switch (below(5)) {
        case 0:
          bytes.insert(bytes.end(), {0x90, static_cast<std::uint8_t>(below(128)), 0x64});
          break;
        case 1:
          bytes.insert(bytes.end(), {0xC0, static_cast<std::uint8_t>(below(128))});
          break;
        case 2:
          bytes.push_back(0xF8);
          break;
        default: {
          Bytes sysex = countingSysex(3 + below(1500));
          sysex[1] = static_cast<std::uint8_t>(command);
          bytes.insert(bytes.end(), sysex.begin(), sysex.end());
        }
      }
    }
    if (to == stalls && below(3) == 0) fakeWinMM::stallFor(serials[stalls], std::chrono::milliseconds(below(60)));
    queueTo(outputs, endpoints[to], bytes);
    Recorder recorder(expected[to]);
    midi::Framer framer(recorder, winmm::maxLongMessage, midi::cutShort);
    framer.putLast(bytes);
  }
  ASSERT_LE(heldNow(false), bound) << "after the last command";
  outputs.drain();
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(testing::Message() << "device " << i);
    const std::vector<Message> got = fakeWinMM::received(serials[i]);
    if (i != leaves) {
      EXPECT_EQ(got.size(), expected[i].size()) << "messages lost or added";
    } else {
      EXPECT_LE(got.size(), expected[i].size());
    }
    const std::size_t common = std::min(got.size(), expected[i].size());
    const auto wrong = std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(common), expected[i].begin());
    EXPECT_TRUE(wrong.first == got.begin() + static_cast<std::ptrdiff_t>(common))
        << "message " << wrong.first - got.begin() << " went as " << testing::PrintToString(*wrong.first)
        << " for " << testing::PrintToString(*wrong.second);
  }
  // Nothing is left held: the whole bound is the reader's again. Pieces that
  // fill it exactly go at once to a driver that keeps each buffer, and the
  // reader is made to wait at the next message until the driver hands one
  // back.
  std::vector<std::size_t> lengths(15, midi::maxPieceBytes);
  lengths.push_back(224);
  std::size_t filling = 0;
  for (const std::size_t length : lengths) filling += midi::PieceQueue::recordSize(length);
  ASSERT_EQ(filling, bound);
  const Bytes fill = countingSysex(15 * midi::maxPieceBytes + 224);
  const Bytes note{0x90, 0x3C, 0x64};
  const std::size_t before = fakeWinMM::received(serials[prompt]).size();
  fakeWinMM::stallAfter(serials[prompt], SIZE_MAX);
  std::atomic<std::size_t> handedOver = 0;
  std::thread reader([&] {
    std::size_t at = 0;
    for (const std::size_t length : lengths) {
      outputs.queue(endpoints[prompt], winmm::longKind, {fill.data() + at, length});
      at += length;
      ++handedOver;
    }
    outputs.queue(endpoints[prompt], winmm::shortKind, note);
    ++handedOver;
    outputs.queue(endpoints[prompt], winmm::endKind, {});
  });
  EXPECT_TRUE(eventually([&] { return handedOver >= lengths.size(); })) << "something was left held";
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(handedOver, lengths.size()) << "the reader was not made to wait at the bound exactly";
  fakeWinMM::returnBuffers(serials[prompt]);
  reader.join();
  outputs.drain();
  std::vector<Message> filled;
  for (std::size_t at = 0; const std::size_t length : lengths) {
    filled.push_back(longMessage({fill.begin() + static_cast<std::ptrdiff_t>(at),
                                  fill.begin() + static_cast<std::ptrdiff_t>(at + length)}));
    at += length;
  }
  filled.push_back(shortMessage(0x643C90));
  const std::vector<Message> got = fakeWinMM::received(serials[prompt]);
  EXPECT_EQ(std::vector<Message>(got.begin() + static_cast<std::ptrdiff_t>(std::min(before, got.size())), got.end()), filled);
  outputs.closeAll();
  EXPECT_EQ(fakeWinMM::violations(), std::vector<std::string>{});
}

TEST_F(WinMM, EachDeviceGetsItsStreamWholeAtItsOwnPaceUnderAnySchedule) {
  std::vector<std::uint32_t> seeds;
  if (const char* one = std::getenv("VELLODAR_WINMM_DEVICES_SEED"))
    seeds.push_back(static_cast<std::uint32_t>(std::strtoul(one, nullptr, 10)));
  else
    for (std::uint32_t seed = 1; seed <= 30; ++seed) seeds.push_back(seed);
  for (const std::uint32_t seed : seeds) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " (VELLODAR_WINMM_DEVICES_SEED=" << seed << " replays it)");
    simulateDevices(seed);
    if (HasFailure()) break;
  }
}

// A MIDI stream cut into commands at random places, sent to a device
// whose driver stalls for some of the commands at a random byte of each
// buffer, and for some is not ready for the first message offered until it
// is reset. Whatever the schedule: the model sees no breach (no tail after a
// reset, an F7 after each), every channel and real-time message arrives in
// order (but the one a not-ready driver's reset dropped), each SysEx arrives
// whole (up to its F7 or the next status byte) or cut and ended with F7, in
// order, and one sent while the driver kept up arrives whole. Seeds 1 to 40
// run; VELLODAR_WINMM_SEED replays one.
struct SentSysex {
  Bytes bytes;
  bool wholeExpected;
};

// The SysExes in a device's stream, each up to its F7 or the next status
// byte, real-time bytes inside them left out.
std::vector<Bytes> receivedSysexes(const std::vector<Message>& received) {
  std::vector<Bytes> sysexes;
  std::optional<Bytes> open;
  const auto endOpen = [&] {
    if (open) sysexes.push_back(*open);
    open.reset();
  };
  for (const Message& message : received) {
    if (message.isReset) continue;
    if (!message.isLong) {
      if ((message.packed & 0xFF) < 0xF8) endOpen();
      continue;
    }
    for (const std::uint8_t byte : message.bytes) {
      if (byte >= 0x80 && byte < 0xF8 && byte != 0xF7) endOpen();
      if (byte == 0xF0) open = Bytes{};
      if (!open) continue;
      open->push_back(byte);
      if (byte == 0xF7) {
        sysexes.push_back(*open);
        open.reset();
      }
    }
  }
  return sysexes;
}

void simulate(std::uint32_t seed) {
  std::mt19937 random(seed);
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  fakeWinMM::reset();
  winmm::Outputs outputs({20ms, 5ms});
  const int synth = fakeWinMM::plug({u"Synth"});
  handleNotification({midi::setupChanged, sizeof(midi::Notification)});
  const auto endpoint = destination("Synth");
  ASSERT_TRUE(endpoint);

  // The stream, and where each SysEx lies in it.
  Bytes stream;
  std::vector<std::pair<std::size_t, std::size_t>> sysexAt;
  bool sysexNext = false;
  for (int message = 0; message < 30; ++message) {
    Bytes bytes;
    switch (sysexNext ? 3 : below(4)) {
      case 0:
        bytes = {0x90, static_cast<std::uint8_t>(below(128)), 0x64};
        break;
      case 1:
        bytes = {0xC0, static_cast<std::uint8_t>(below(128))};
        break;
      case 2:
        bytes = {0xF8};
        break;
      default:
        bytes = countingSysex(3 + below(700));
        bytes[1] = static_cast<std::uint8_t>(message);  // tells it apart from the others
        if (bytes.size() > 3 && below(2) == 0) bytes.insert(bytes.begin() + 1 + below(bytes.size() - 2), 0xF8);
        // Some are ended by the next status byte instead of F7: a note's, or
        // the next SysEx's.
        const std::uint32_t ending = message + 1 < 30 ? below(8) : 7;
        sysexNext = ending == 0;
        if (ending <= 1) bytes.pop_back();
        sysexAt.emplace_back(stream.size(), stream.size() + bytes.size());
        if (ending == 1) bytes.insert(bytes.end(), {0x80, 0x3C, 0x00});
    }
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }

  // Sent in commands, the driver keeping up, stalling or not ready for each;
  // each command's short messages as the sender cuts them, and how much the
  // device had got once it had gone.
  struct Command {
    std::vector<Message> shorts;
    bool notReady;
    std::size_t receivedAfter;
  };
  std::vector<Command> commands;
  std::vector<bool> byteStalled(stream.size());
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t end = std::min(stream.size(), at + 1 + below(3000));
    const std::uint32_t driver = below(10);
    const bool stalls = driver < 3;
    const bool notReady = driver == 3 || driver == 4;
    if (stalls)
      fakeWinMM::stallAfter(synth, below(300));
    else
      fakeWinMM::setBufferDelay(synth, 0ms);
    fakeWinMM::notReady(synth, notReady ? -1ms : 0ms);
    const Bytes command(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(end));
    std::fill(byteStalled.begin() + static_cast<std::ptrdiff_t>(at), byteStalled.begin() + static_cast<std::ptrdiff_t>(end),
              stalls || notReady);
    sendTo(outputs, *endpoint, command);
    ASSERT_EQ(fakeWinMM::violations(), std::vector<std::string>{}) << "after the command ending at " << end;
    std::vector<Message> pieces;
    Recorder recorder(pieces);
    midi::Framer framer(recorder, winmm::maxLongMessage, midi::cutShort);
    framer.putLast(command);
    std::erase_if(pieces, [](const Message& piece) { return piece.isLong; });
    commands.push_back({pieces, notReady, fakeWinMM::received(synth).size()});
    at = end;
  }

  std::vector<SentSysex> sent;
  for (const auto& [start, end] : sysexAt) {
    Bytes bytes;
    for (std::size_t i = start; i < end; ++i)
      if (stream[i] < 0xF8) bytes.push_back(stream[i]);
    // A command that stalls may cut the SysEx the one before it left open.
    const bool clean = std::none_of(byteStalled.begin() + static_cast<std::ptrdiff_t>(start),
                                    byteStalled.begin() + static_cast<std::ptrdiff_t>(end), [](bool b) { return b; });
    sent.push_back({bytes, clean});
  }
  const std::vector<Message> received = fakeWinMM::received(synth);
  std::size_t from = 0;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    std::vector<Message> got;
    for (std::size_t at = from; at < commands[i].receivedAfter; ++at)
      if (!received[at].isLong && !received[at].isReset) got.push_back(received[at]);
    from = commands[i].receivedAfter;
    std::vector<Message> expected = commands[i].shorts;
    if (commands[i].notReady && got.size() + 1 == expected.size()) expected.erase(expected.begin());
    EXPECT_EQ(got, expected) << "channel or real-time messages of command " << i << " lost or reordered";
  }
  const std::vector<Bytes> sysexes = receivedSysexes(received);
  std::size_t next = 0;
  for (const Bytes& got : sysexes) {
    const auto matches = [&](const SentSysex& one) {
      return got == one.bytes ||
             (got.back() == 0xF7 && got.size() - 1 <= one.bytes.size() &&
              std::equal(got.begin(), got.end() - 1, one.bytes.begin()));
    };
    while (next < sent.size() && !matches(sent[next])) {
      EXPECT_FALSE(sent[next].wholeExpected) << "SysEx " << next << " lost";
      ++next;
    }
    ASSERT_LT(next, sent.size()) << "a SysEx that was not sent: " << testing::PrintToString(got);
    EXPECT_TRUE(got == sent[next].bytes || !sent[next].wholeExpected) << "SysEx " << next << " cut";
    ++next;
  }
  for (; next < sent.size(); ++next) EXPECT_FALSE(sent[next].wholeExpected) << "SysEx " << next << " lost";
  outputs.closeAll();
}

TEST_F(WinMM, ResetsKeepTheStreamWholeUnderAnySchedule) {
  std::vector<std::uint32_t> seeds;
  if (const char* one = std::getenv("VELLODAR_WINMM_SEED"))
    seeds.push_back(static_cast<std::uint32_t>(std::strtoul(one, nullptr, 10)));
  else
    for (std::uint32_t seed = 1; seed <= 40; ++seed) seeds.push_back(seed);
  for (const std::uint32_t seed : seeds) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " (VELLODAR_WINMM_SEED=" << seed << " replays it)");
    simulate(seed);
    if (HasFailure()) break;
  }
}

}  // namespace
