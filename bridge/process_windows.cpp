// The bridge's process on Windows.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>

#include "bridge/process.h"

// Text mode would turn the LF of every line into CR LF and end input at a
// Ctrl-Z byte. The C library takes line buffering for full buffering, which
// would hold "ready" back until exit: each line is printed with one call, so
// unbuffered output writes it whole. Windows has no SIGPIPE: a write to a
// closed standard output fails and the bridge goes on.
void prepareStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}

long readInput(char* into, std::size_t room) {
  // _read takes an unsigned int count.
  const unsigned chunk = room > 1u << 30 ? 1u << 30 : static_cast<unsigned>(room);
  for (;;) {
    const int got = _read(_fileno(stdin), into, chunk);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}
