#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "midi/resolver.h"
#include "midi/sender.h"
#include "simulated/simulated.h"

namespace {

// Setup changes delivered from the main loop's thread, as the services
// deliver them, while the reader resolves and sends and other threads
// resolve too. Halfway, "Synth" is replaced by a new endpoint: once that
// change has been delivered, no thread may be answered with the old one.
TEST(Concurrency, AReplacedDestinationIsFoundAnewOnceTheSetupChangeIsDelivered) {
  simulated::reset();
  MIDIClientRef unused;
  midi::clientCreate("Vellodar", handleNotification, &unused);
  const MIDIEndpointRef oldSynth = simulated::addDestination("Synth", "Maker");
  const MIDIEndpointRef organ = simulated::addDestination("Organ", "Maker");
  static std::once_flag mainLoop;
  std::call_once(mainLoop, [] { std::thread(midi::runMainLoop).detach(); });

  std::atomic<bool> done = false;
  std::atomic<bool> replaced = false;  // set once the replacement has been delivered
  std::atomic<MIDIEndpointRef> newSynth = 0;
  std::thread notifier([&] {
    for (int i = 0; !done; ++i) {
      simulated::postNotification(i % 3 == 0 ? 2 : midi::setupChanged);
      // Often enough to land inside scans, seldom enough that a sanitized
      // run does not spend minutes on it.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::atomic<int> wrongAnswers = 0;
  std::atomic<int> lateAnswers = 0;  // resolutions made after the replacement
  std::vector<std::thread> resolvers;
  for (int t = 0; t < 2; ++t)
    resolvers.emplace_back([&] {
      while (!done) {
        const bool after = replaced;
        const auto synth = destination("synth");
        // A scan that overlaps the replacement may see neither list whole
        // and find nothing, which is not remembered; it may never find a
        // wrong endpoint.
        const auto other = destination("ORGAN");
        if (other && *other != organ) ++wrongAnswers;
        if (after) {
          ++lateAnswers;
          if (synth != newSynth.load()) ++wrongAnswers;
        }
      }
    });

  const std::vector<std::uint8_t> bytes{0xF0, 0x7E, 0xF7};
  constexpr int commands = 6'000;
  for (int i = 0; i < commands; ++i) {
    if (i == commands / 2) {
      simulated::removeDestination(oldSynth);
      newSynth = simulated::addDestination("Synth", "Maker");
      simulated::postNotification(midi::setupChanged);
      simulated::waitForDeliveries();
      replaced = true;
    }
    const bool even = i % 2 == 0;
    const auto endpoint = destination(even ? "synth" : "ORGAN");
    const MIDIEndpointRef synth = i < commands / 2 ? oldSynth : newSynth.load();
    if (endpoint != (even ? synth : organ)) {
      ADD_FAILURE() << "command " << i << " found " << endpoint.value_or(0) << " not " << (even ? synth : organ);
      break;
    }
    send(bytes, *endpoint);
  }
  // On a busy machine the other threads may not have run since the
  // replacement: they get their turn before the end.
  while (replaced && lateAnswers < static_cast<int>(resolvers.size())) std::this_thread::yield();
  done = true;
  for (std::thread& resolver : resolvers) resolver.join();
  notifier.join();

  EXPECT_EQ(wrongAnswers, 0);
  const auto sent = simulated::commands();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(commands));
  for (int i = 0; i < commands; ++i)
    ASSERT_EQ(sent[i].destination, i % 2 ? organ : i < commands / 2 ? oldSynth : newSynth.load()) << "command " << i;
}

}  // namespace
