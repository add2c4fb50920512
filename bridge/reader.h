// The command reader on standard input.
#pragma once

#include <string_view>

// Handles every line of standard input in order, then exits the process with
// status 0. Never returns.
[[noreturn]] void readCommands();

// Handles one line as read, without its line feed: resolves and sends, or
// prints "missing: " and the name.
void handleLine(std::string_view line);

// Reads `fd` to its end and calls onLine with each line, without its line
// feed; a last line without one counts too. Memory grows only with the
// longest line.
void readLines(int fd, void (*onLine)(std::string_view line));
