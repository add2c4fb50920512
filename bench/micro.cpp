// Costs of the reader, the resolver and the sender on the simulated service.
// Prints figures; asserts nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bridge/command.h"
#include "midi/resolver.h"
#include "midi/sender.h"
#include "simulated/simulated.h"

namespace {
std::atomic<std::size_t> allocations = 0;
}

// Counts allocations; GCC cannot see that this new and delete pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++allocations;
  if (void* memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

// Reports the service calls and allocations per iteration.
struct PerIteration {
  benchmark::State& state;
  std::size_t calls = simulated::callCount();
  std::size_t allocated = allocations;
  ~PerIteration() {
    state.counters["service calls"] =
        benchmark::Counter(double(simulated::callCount() - calls), benchmark::Counter::kAvgIterations);
    state.counters["allocations"] =
        benchmark::Counter(double(allocations - allocated), benchmark::Counter::kAvgIterations);
  }
};

void parse(benchmark::State& state, const std::string& line) {
  Command command;
  PerIteration count{state};
  for (auto _ : state) {
    benchmark::DoNotOptimize(parseLine(line, command));
    benchmark::DoNotOptimize(command.bytes.data());
  }
}

std::string sysexLine(std::size_t length) {
  std::string line = "Synth\tF0";
  for (std::size_t i = 2; i < length; ++i) line += " 7F";
  return line + " F7";
}

BENCHMARK_CAPTURE(parse, typical, std::string("Synth A\tF0 7E 7F 06 01 F7"));
BENCHMARK_CAPTURE(parse, sysex256, sysexLine(256));
BENCHMARK_CAPTURE(parse, nonAscii, std::string("Sÿnthé Ünïcode\tF0 7E ü 7F 06 \u0301 01 F7"));

void setUpDestinations(std::size_t count) {
  simulated::reset();
  simulated::keepRecords(false);
  MIDIClientRef unused;
  midi::clientCreate("Vellodar", handleNotification, &unused);
  simulated::notify(midi::setupChanged);
  for (std::size_t i = 1; i < count; ++i)
    simulated::addDestination("Port " + std::to_string(i), "Client " + std::to_string(i));
  simulated::addDestination("Synth", "Maker");
}

void cacheHit(benchmark::State& state) {
  setUpDestinations(10);
  destination("Synth");
  PerIteration count{state};
  for (auto _ : state) benchmark::DoNotOptimize(destination("Synth"));
}
BENCHMARK(cacheHit);

void scan1000MatchLast(benchmark::State& state) {
  setUpDestinations(1000);
  PerIteration count{state};
  for (auto _ : state) {
    benchmark::DoNotOptimize(destination("synth"));
    state.PauseTiming();
    handleNotification(midi::Notification{midi::setupChanged, 8});
    state.ResumeTiming();
  }
}
BENCHMARK(scan1000MatchLast);

void sendBytes(benchmark::State& state) {
  setUpDestinations(1);
  const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)), 0x7F);
  PerIteration count{state};
  for (auto _ : state) send(bytes, 1);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(sendBytes)->Arg(6)->Arg(600)->Arg(100'000);

// The commands hosts send most: a note, a program change, and SysEx from a
// device inquiry up to a dump.
void sendCommand(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  setUpDestinations(1);
  PerIteration count{state};
  for (auto _ : state) send(bytes, 1);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

std::vector<std::uint8_t> sysex(std::size_t length) {
  std::vector<std::uint8_t> bytes(length, 0x7F);
  bytes.front() = 0xF0;
  bytes.back() = 0xF7;
  return bytes;
}

BENCHMARK_CAPTURE(sendCommand, programChange, std::vector<std::uint8_t>{0xC0, 0x05});
BENCHMARK_CAPTURE(sendCommand, noteOn, std::vector<std::uint8_t>{0x90, 0x3C, 0x64});
BENCHMARK_CAPTURE(sendCommand, sysex6, sysex(6));
BENCHMARK_CAPTURE(sendCommand, sysex20, sysex(20));
BENCHMARK_CAPTURE(sendCommand, sysex256, sysex(256));
BENCHMARK_CAPTURE(sendCommand, sysex100000, sysex(100'000));

}  // namespace

BENCHMARK_MAIN();
