// Child processes for the guest tests and benchmarks: the bridge and the
// MIDI tools, driven through their standard streams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string pending;
};

struct Finished {
  std::string rest;  // output not read before
  int status;
};

Child spawn(const std::vector<std::string>& argv);
// For programs that buffer their output to a pipe until they exit.
Child spawnOnTerminal(const std::vector<std::string>& argv);
void writeAll(Child& child, const std::string& text);
// The next line of output without its line feed, or "<timeout>".
std::string readLine(Child& child, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Ends the input and collects what is left of the output and the exit status.
Finished finish(Child& child);
// Stops a program that runs until told to, and waits for it.
void stopChild(Child& child);
// Bytes as upper-case hexadecimal pairs separated by spaces.
std::string hex(const std::vector<unsigned char>& bytes);
