// What the bridge needs of its process that differs from one system to
// another. Each system defines these in a file of its own, which the build
// chooses: process_posix.cpp, process_windows.cpp.
#pragma once

#include <cstddef>

// Makes the standard streams carry the protocol byte for byte, each line written
// out whole, and a closed standard output drop the status lines nobody reads
// rather than end the process. Called after standard output is made line buffered.
void prepareStandardStreams();

// Reads up to `room` bytes of standard input into `into`, waiting while none has
// come, also on a non-blocking descriptor the host handed over. Returns how many,
// 0 at the end of input, or a negative number on an error that ends the input.
long readInput(char* into, std::size_t room);
