#include "child.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

// Runs a program whose output goes to a terminal, for programs that buffer
// their output to a pipe until they exit.
Child spawnOnTerminal(const std::vector<std::string>& argv) {
  Child child;
  int terminal;
  const std::vector<char*> args = execArguments(argv);
  child.pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child.pid == 0) {
    execv(args[0], args.data());
    _exit(127);
  }
  termios settings;
  tcgetattr(terminal, &settings);
  cfmakeraw(&settings);
  tcsetattr(terminal, TCSANOW, &settings);
  child.out = terminal;
  child.in = dup(terminal);
  return child;
}

// The next line of output without its line feed, or "<timeout>".
std::string readLine(Child& child, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto feed = child.pending.find('\n'); feed != std::string::npos) {
      std::string line = child.pending.substr(0, feed);
      child.pending.erase(0, feed + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{child.out, POLLIN, 0};
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return "<timeout>";
    char buffer[4096];
    const ssize_t got = read(child.out, buffer, sizeof buffer);
    if (got <= 0) return "<end of output>";
    child.pending.append(buffer, got);
  }
}

// Ends the input and collects what is left of the output and the exit status.
Finished finish(Child& child) {
  close(child.in);
  Finished finished{child.pending + readToEnd(child.out), -1};
  finished.status = waitFor(child);
  return finished;
}

void stopChild(Child& child) {
  kill(child.pid, SIGTERM);
  close(child.in);
  close(child.out);
  waitpid(child.pid, nullptr, 0);
}

std::string hex(const std::vector<unsigned char>& bytes) {
  std::string text;
  text.reserve(bytes.size() * 3);
  static const char digits[] = "0123456789ABCDEF";
  for (unsigned char byte : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

