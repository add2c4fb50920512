// The bridge's process on POSIX systems.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "bridge/process.h"

void prepareStandardStreams() { std::signal(SIGPIPE, SIG_IGN); }

long readInput(char* into, std::size_t room) {
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, into, room);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    // A host may hand us the read end of a non-blocking pipe: "nothing yet"
    // is not the end of input.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, -1) < 0 && errno != EINTR) return -1;
  }
}
