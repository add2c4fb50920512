// A command costs no allocation once the bridge has warmed up: the sender
// and the simulated service with its records off, in a program of their own,
// since the count replaces the program's operator new.
#include <gtest/gtest.h>

#include <vector>

#include "allocation_count.h"
#include "midi/sender.h"
#include "simulated/simulated.h"

namespace {

std::vector<std::vector<std::uint8_t>> commands() {
  std::vector<std::uint8_t> runningStatus{0x90};
  for (int i = 0; i < 200; ++i) runningStatus.insert(runningStatus.end(), {static_cast<std::uint8_t>(i % 128), 0x40});
  std::vector<std::uint8_t> longSysex(100'000, 0x11);
  longSysex.front() = 0xF0;
  longSysex.back() = 0xF7;
  std::vector<std::uint8_t> sysex600(longSysex.begin(), longSysex.begin() + 600);
  sysex600.back() = 0xF7;
  return {{0x90, 0x3C, 0x64}, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, runningStatus, sysex600, longSysex,
          {0x3C, 0x64, 0xF8, 0x90, 0x3C, 0xF7, 0xF4, 0x01}};
}

TEST(Send, AllocatesNothingPerCommandInSteadyState) {
  const auto sent = commands();
  simulated::reset();
  // The counter counts: a service keeping records allocates for them.
  std::size_t before = allocationCount::allocations;
  send(sent[0], 1);
  ASSERT_GT(allocationCount::allocations - before, 0u);

  simulated::keepRecords(false);
  for (const auto& command : sent) send(command, 1);
  before = allocationCount::allocations;
  for (int round = 0; round < 200; ++round)
    for (const auto& command : sent) send(command, 1 + round % 3);
  EXPECT_EQ(allocationCount::allocations - before, 0u);
  simulated::keepRecords(true);
}

}  // namespace
