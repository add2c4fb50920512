// The bridge built with the simulated service, end to end: 1,000,000 cached
// six-byte commands against a bare loop that reads and parses the same lines
// (the floor), start-up time to "ready", and peak memory. Prints figures;
// asserts nothing.
//   end_to_end BRIDGE FLOOR
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/peak_memory.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Measured {
  double seconds;
  long peakKiB;
};

// Runs the program with `input` as standard input and output discarded.
Measured runWith(const char* program, const std::string& input) {
  const int in = open(input.c_str(), O_RDONLY);
  const int out = open("/dev/null", O_WRONLY);
  const auto start = Clock::now();
  const Child child = spawn({program}, {.input = in, .output = out});
  rusage usage{};
  waitFor(child, &usage);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(in);
  close(out);
  return {seconds, peakMemoryKiB(usage)};
}

std::string writeInput(const char* name, std::size_t commands, std::size_t names) {
  const std::string path = std::string("/tmp/vellodar_bench_") + name;
  FILE* file = std::fopen(path.c_str(), "w");
  for (std::size_t i = 0; i < commands; ++i)
    std::fprintf(file, "Synth %zu\tF0 7E 7F 06 01 F7\n", i % names);
  std::fclose(file);
  return path;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// From exec to the first byte of output ("ready" from the bridge).
double startUpSeconds(const char* program) {
  const int in = open("/dev/null", O_RDONLY);
  const auto start = Clock::now();
  const Child child = spawn({program}, {.input = in});
  char first;
  const ssize_t got = read(child.out, &first, 1);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(child.out);
  close(in);
  waitFor(child);
  return got == 1 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: end_to_end BRIDGE FLOOR\n");
    return 2;
  }
  const char* bridge = argv[1];
  const char* floor = argv[2];
  // Ten names, all of them destinations, so every command after the first
  // ten is a cache hit.
  std::string destinations;
  for (int i = 0; i < 10; ++i) destinations += "Synth " + std::to_string(i) + "\tMaker\n";
  setenv("VELLODAR_SIM_DESTINATIONS", destinations.c_str(), 1);

  const std::string million = writeInput("million", 1'000'000, 10);
  const std::string thousand = writeInput("thousand", 1'000, 10);
  std::vector<double> bridgeTimes, floorTimes;
  long peakMillion = 0;
  for (int run = 0; run < 7; ++run) {
    const Measured measured = runWith(bridge, million);
    bridgeTimes.push_back(measured.seconds);
    peakMillion = std::max(peakMillion, measured.peakKiB);
    floorTimes.push_back(runWith(floor, million).seconds);
  }
  // This machine's times swing from run to run; the fastest of several runs
  // is the steadiest figure, the median is shown beside it.
  const double bridgeTime = *std::min_element(bridgeTimes.begin(), bridgeTimes.end());
  const double floorTime = *std::min_element(floorTimes.begin(), floorTimes.end());
  std::printf("1,000,000 cached six-byte commands, fastest of 7: bridge %.3f s (%.0f ns a command), floor %.3f s; "
              "ratio %.2f (medians %.3f s and %.3f s)\n",
              bridgeTime, bridgeTime * 1e3, floorTime, bridgeTime / floorTime, median(bridgeTimes), median(floorTimes));

  long peakThousand = 0;
  for (int run = 0; run < 7; ++run) peakThousand = std::max(peakThousand, runWith(bridge, thousand).peakKiB);
  std::printf("peak RSS: %ld KiB after 1,000 commands, %ld KiB after 1,000,000\n", peakThousand, peakMillion);

  std::vector<double> startUps, floorStartUps;
  for (int run = 0; run < 50; ++run) {
    startUps.push_back(startUpSeconds(bridge));
    floorStartUps.push_back(startUpSeconds(floor));
  }
  std::printf("start-up, exec to \"ready\": median %.2f ms over %zu runs (the floor, exec to its output: %.2f ms)\n",
              median(startUps) * 1e3, startUps.size(), median(floorStartUps) * 1e3);
  std::remove(million.c_str());
  std::remove(thousand.c_str());
  return 0;
}
