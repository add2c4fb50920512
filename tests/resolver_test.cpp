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

constexpr int none = -1;

struct Lookup {
  std::string name;
  int found;  // the index of the destination it finds, or none
};

struct MatchCase {
  const char* what;
  std::vector<DestinationNames> offered;
  std::vector<Lookup> lookups;
};

const MatchCase matchCases[] = {
    {"an exact match beats an earlier loose match", {{"Synth A", ""}, {"Synth", ""}}, {{"synth", 1}}},
    {"the lowest loose index wins", {{"Synth A", "Maker"}, {"Synth B", "Maker"}}, {{"SYNTH", 0}}},
    {"the wanted name may contain the candidate",
     {{"Drum", ""}, {"Bus 1", "IAC Driver"}},
     {{"Bus 1 Extra", 1}, {"bus 2 extra", none}}},
    {"either name matches",
     {{"Midi Through Port-0", "Midi Through"}, {"VirMIDI 0-0", "Virtual Raw MIDI 0-0"}},
     {{"midi through", 0}, {"MIDI THROUGH PORT-0", 0}, {"Virtual Raw", 1}, {"virmidi 0-0", 1}}},
    {"empty names never match loosely", {{"", ""}, {"", "Synth"}}, {{"Synth Extra", 1}, {"Organ", none}}},
    // The root locale's mapping, whatever the user's locale: İ becomes i and a
    // combining dot above, never a dotless ı.
    {"case is forgiven beyond ASCII",
     {{"ÉCRAN Ünïcode", ""}, {"İSTANBUL", ""}},
     {{"écran ünïcode", 0}, {"i\u0307stanbul", 1}}},
};

TEST_F(Resolver, FindsTheDestinationANameMeans) {
  for (const MatchCase& c : matchCases) {
    SCOPED_TRACE(c.what);
    simulated::notify(midi::setupChanged);
    simulated::reset();
    std::vector<MIDIEndpointRef> endpoints;
    for (const auto& [displayName, name] : c.offered) endpoints.push_back(simulated::addDestination(displayName, name));
    for (const Lookup& lookup : c.lookups) {
      const std::optional<MIDIEndpointRef> expected =
          lookup.found == none ? std::nullopt : std::optional(endpoints[lookup.found]);
      EXPECT_EQ(destination(lookup.name), expected) << lookup.name;
    }
  }
}

// The Unicode lowercase mapping, the same in every locale: a capital sigma
// maps by what is around it, final at the end of a word, case-ignorable
// characters between not counting.
TEST(Lowercase, MapsAsUnicodeSays) {
  struct Case {
    std::string name;
    std::string lowered;
  };
  const Case cases[] = {
      {"ÉCRAN Ünïcode İSTANBUL 日本 ŸES", "écran ünïcode i\u0307stanbul 日本 ÿes"},
      {"İI", "i\u0307i"},
      {"ΑΣΑ", "ασα"},
      {"ΟΔΟΣ Α", "οδος α"},
      {"ΟΔΟΣ'Α ΑΣ' Σ.Α", "οδοσ'α ας' σ.α"},
  };
  for (const auto& [name, lowered] : cases) EXPECT_EQ(lowercase(name), lowered) << name;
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
