#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "midi/resolver.h"
#include "simulated/simulated.h"

namespace {

class Resolver : public testing::Test {
 protected:
  void SetUp() override {
    MIDIClientRef unused;
    midi::clientCreate("Vellodar", handleNotification, &unused);
    simulated::notify(midi::setupChanged);
    simulated::reset();
  }

  static std::size_t scans() {
    const auto calls = simulated::calls();
    return std::count(calls.begin(), calls.end(), "destinationCount");
  }
  static std::size_t serviceCalls() { return simulated::calls().size(); }
};

TEST_F(Resolver, ExactMatchBeatsAnEarlierLooseMatch) {
  simulated::addDestination("Synth A", "");
  const auto synth = simulated::addDestination("Synth", "");
  EXPECT_EQ(destination("synth"), synth);
}

TEST_F(Resolver, LowestLooseIndexWins) {
  const auto first = simulated::addDestination("Synth A", "Maker");
  simulated::addDestination("Synth B", "Maker");
  EXPECT_EQ(destination("SYNTH"), first);
}

TEST_F(Resolver, WantedMayContainTheCandidate) {
  simulated::addDestination("Drum", "");
  const auto bus = simulated::addDestination("Bus 1", "IAC Driver");
  EXPECT_EQ(destination("Bus 1 Extra"), bus);
  EXPECT_EQ(destination("bus 2 extra"), std::nullopt);
}

TEST_F(Resolver, EitherNameMatches) {
  const auto port = simulated::addDestination("Midi Through Port-0", "Midi Through");
  const auto other = simulated::addDestination("VirMIDI 0-0", "Virtual Raw MIDI 0-0");
  EXPECT_EQ(destination("midi through"), port);
  EXPECT_EQ(destination("MIDI THROUGH PORT-0"), port);
  EXPECT_EQ(destination("Virtual Raw"), other);
  EXPECT_EQ(destination("virmidi 0-0"), other);
}

TEST_F(Resolver, EmptyNamesNeverMatchLoosely) {
  simulated::addDestination("", "");
  const auto named = simulated::addDestination("", "Synth");
  EXPECT_EQ(destination("Synth Extra"), named);
  EXPECT_EQ(destination("Organ"), std::nullopt);
}

TEST_F(Resolver, CaseIsForgivenBeyondAscii) {
  const auto screen = simulated::addDestination("ÉCRAN Ünïcode", "");
  const auto istanbul = simulated::addDestination("İSTANBUL", "");
  EXPECT_EQ(destination("écran ünïcode"), screen);
  // The root locale's mapping, whatever the user's locale: İ becomes i and a
  // combining dot above, never a dotless ı.
  EXPECT_EQ(destination("i\u0307stanbul"), istanbul);
  EXPECT_EQ(lowercase("İI"), "i\u0307i");
}

// ICU counts in 32-bit offsets: a longer name is lowercased in pieces it can
// take, cut between characters, to the same text as in one piece.
TEST(Lowercase, APieceAtATimeMapsAsTheWhole) {
  const std::string name = "ÉCRAN Ünïcode İSTANBUL 日本 ŸES";
  const std::string whole = lowercase(name);
  EXPECT_EQ(whole, "écran ünïcode i\u0307stanbul 日本 ÿes");
  for (std::size_t piece = 4; piece <= name.size(); ++piece) EXPECT_EQ(lowercase(name, piece), whole) << piece;
}

TEST_F(Resolver, EachSpellingGetsItsOwnCacheEntry) {
  const auto synth = simulated::addDestination("Synth", "");
  EXPECT_EQ(destination("SYNTH"), synth);
  EXPECT_EQ(destination("Synth"), synth);
  EXPECT_EQ(scans(), 2u);
  EXPECT_EQ(destination("SYNTH"), synth);
  EXPECT_EQ(destination("Synth"), synth);
  EXPECT_EQ(scans(), 2u);
}

TEST_F(Resolver, HitMakesNoServiceCallAndOutlivesItsDestinationUntilASetupChange) {
  const auto synth = simulated::addDestination("Synth", "");
  ASSERT_EQ(destination("Synth"), synth);
  simulated::removeDestination(synth);
  const std::size_t before = serviceCalls();
  EXPECT_EQ(destination("Synth"), synth);
  EXPECT_EQ(serviceCalls(), before);

  simulated::notify(2);
  simulated::notify(0);
  simulated::notify(-1);
  EXPECT_EQ(destination("Synth"), synth);
  EXPECT_EQ(serviceCalls(), before);

  simulated::notify(midi::setupChanged);
  EXPECT_EQ(destination("Synth"), std::nullopt);
  EXPECT_GT(serviceCalls(), before);
}

TEST_F(Resolver, FailuresAreNotCached) {
  EXPECT_EQ(destination("Synth"), std::nullopt);
  EXPECT_EQ(destination("Synth"), std::nullopt);
  EXPECT_EQ(scans(), 2u);
  const auto synth = simulated::addDestination("Synth", "");
  EXPECT_EQ(destination("Synth"), synth);
}

TEST_F(Resolver, ScanMakesThreeCallsPerDestination) {
  simulated::addDestination("A", "a");
  simulated::addDestination("B", "b");
  simulated::addDestination("C", "c");
  destination("nothing");
  const std::vector<std::string> expected{"destinationCount", "destinationAt", "displayName", "name",
                                          "destinationAt", "displayName", "name",
                                          "destinationAt", "displayName", "name"};
  EXPECT_EQ(simulated::calls(), expected);
}

TEST_F(Resolver, NotificationDuringAScanWaitsForIt) {
  const auto synth = simulated::addDestination("Synth", "");
  std::atomic<bool> delivered = false;
  std::thread notifier;
  simulated::onServiceCall([&](const std::string& operation) {
    if (operation != "destinationAt" || notifier.joinable()) return;
    notifier = std::thread([&] {
      simulated::notify(midi::setupChanged);
      delivered = true;
    });
    // Long enough for an unguarded handler to finish many times over.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(delivered) << "the notification did not wait for the scan";
  });
  EXPECT_EQ(destination("Synth"), synth);
  notifier.join();
  simulated::onServiceCall(nullptr);
  EXPECT_TRUE(delivered);
  const std::size_t before = scans();
  EXPECT_EQ(destination("Synth"), synth);
  EXPECT_EQ(scans(), before + 1) << "a result survived a notification that came during its scan";
}

}  // namespace
