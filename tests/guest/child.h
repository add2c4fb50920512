// Child processes for the guest tests and benchmarks, the bridge and the
// MIDI tools, beyond what child_process.h gives: a terminal for output, lines
// read with a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "../child_process.h"

struct Finished {
  std::string rest;  // output not read before
  int status;
};

// For programs that buffer their output to a pipe until they exit.
Child spawnOnTerminal(const std::vector<std::string>& argv);
// The next line of output without its line feed, or "<timeout>".
std::string readLine(Child& child, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Ends the input and collects what is left of the output and the exit status.
Finished finish(Child& child);
// Stops a program that runs until told to, and waits for it.
void stopChild(Child& child);
// Waits until `count()` reaches `wanted`, or stays where it is for `quiet`,
// looking every `step`.
template <typename Count>
void waitForCount(Count&& count, std::size_t wanted, std::chrono::milliseconds quiet, std::chrono::milliseconds step) {
  std::size_t seen = 0;
  auto lastChange = std::chrono::steady_clock::now();
  for (;;) {
    const std::size_t now = count();
    if (now >= wanted) return;
    if (now != seen) seen = now, lastChange = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - lastChange > quiet) return;
    std::this_thread::sleep_for(step);
  }
}
// Bytes as upper-case hexadecimal pairs separated by spaces.
std::string hex(const std::vector<unsigned char>& bytes);
