// A program run as a host runs the bridge: started with pipes to its
// standard streams, written to, read, and waited for. POSIX only; header
// only, so that every test and benchmark that starts one needs nothing more
// in its build.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input, when a pipe
  int out = -1;  // its standard output, when a pipe
  int err = -1;  // its standard error, when a pipe
  std::string pending;  // output read and not yet taken
};

// How a child's streams are connected. Standard input and output are pipes
// unless a descriptor is given, which the caller keeps and closes; standard
// error is the parent's unless piped.
struct Spawn {
  std::optional<std::vector<std::string>> environment{};  // the whole of it; the parent's when none
  int input = -1;
  int output = -1;
  bool pipeErrors = false;
  bool nonBlockingInput = false;  // the child's end of the input pipe
};

// The strings as exec takes them, ending in a null pointer; valid while
// they are.
inline std::vector<char*> execArguments(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const auto& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Starts argv[0] (a path, not looked up) with the arguments after it. Throws
// std::runtime_error when a pipe cannot be made; a program that cannot be
// executed exits with status 127.
inline Child spawn(const std::vector<std::string>& argv, const Spawn& how = {}) {
  int in[2] = {how.input, -1}, out[2] = {-1, how.output}, err[2] = {-1, -1};
  if ((how.input < 0 && pipe(in) != 0) || (how.output < 0 && pipe(out) != 0) || (how.pipeErrors && pipe(err) != 0))
    throw std::runtime_error("pipe");
  if (how.nonBlockingInput && fcntl(in[0], F_SETFL, fcntl(in[0], F_GETFL) | O_NONBLOCK) != 0)
    throw std::runtime_error("fcntl");
  // Made before the fork: the child of a threaded process may not allocate.
  const std::vector<char*> args = execArguments(argv);
  const std::vector<std::string> none;
  const std::vector<char*> environment = execArguments(how.environment ? *how.environment : none);
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    if (how.pipeErrors) dup2(err[1], STDERR_FILENO);
    for (int end : {in[1], out[0], err[0], err[1]})
      if (end >= 0) close(end);
    if (how.input < 0) close(in[0]);
    if (how.output < 0) close(out[1]);
    if (how.environment)
      execve(args[0], args.data(), environment.data());
    else
      execv(args[0], args.data());
    _exit(127);
  }
  if (how.input < 0) close(in[0]), child.in = in[1];
  if (how.output < 0) close(out[1]), child.out = out[0];
  if (how.pipeErrors) close(err[1]), child.err = err[0];
  return child;
}

// Writes all of the text to the child's input, or as much as it takes
// before it stops reading.
inline void writeAll(Child& child, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = write(child.in, text.data() + done, text.size() - done);
    if (wrote <= 0) return;
    done += wrote;
  }
}

// Reads the descriptor to its end, then closes it.
inline std::string readToEnd(int from) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(from, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  close(from);
  return text;
}

// Waits for the child to end: its exit status, or 128 and the number of the
// signal that ended it. What it used goes to `usage` when given.
inline int waitFor(const Child& child, rusage* usage = nullptr) {
  int status = 0;
  wait4(child.pid, &status, 0, usage);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
