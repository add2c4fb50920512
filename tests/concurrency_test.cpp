#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "midi/resolver.h"
#include "midi/sender.h"
#include "simulated/simulated.h"

namespace {

// Setup changes delivered from the main loop's thread, as the services
// deliver them, while the reader resolves and sends: a run for
// ThreadSanitizer to chew on, and a check that no answer is ever wrong.
TEST(Concurrency, SetupChangesFromTheMainLoopWhileTheReaderResolvesAndSends) {
  simulated::reset();
  MIDIClientRef unused;
  midi::clientCreate("Vellodar", handleNotification, &unused);
  const MIDIEndpointRef synth = simulated::addDestination("Synth", "Maker");
  const MIDIEndpointRef organ = simulated::addDestination("Organ", "Maker");
  static std::once_flag mainLoop;
  std::call_once(mainLoop, [] { std::thread(midi::runMainLoop).detach(); });

  std::atomic<bool> done = false;
  std::thread notifier([&] {
    for (int i = 0; i < 20'000 && !done; ++i) {
      simulated::postNotification(i % 3 == 0 ? 2 : midi::setupChanged);
      std::this_thread::yield();
    }
  });
  const std::vector<std::uint8_t> bytes{0xF0, 0x7E, 0xF7};
  constexpr int commands = 20'000;
  for (int i = 0; i < commands; ++i) {
    const bool even = i % 2 == 0;
    const auto endpoint = destination(even ? "synth" : "ORGAN");
    ASSERT_EQ(endpoint, even ? synth : organ) << "command " << i;
    send(bytes, *endpoint);
  }
  done = true;
  notifier.join();

  const auto sent = simulated::sends();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(commands));
  for (int i = 0; i < commands; ++i) ASSERT_EQ(sent[i].destination, i % 2 == 0 ? synth : organ);
  const auto calls = simulated::calls();
  EXPECT_GT(std::count(calls.begin(), calls.end(), "destinationCount"), 2)
      << "no setup change ever reached the cache";
}

}  // namespace
