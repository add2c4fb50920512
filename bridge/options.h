// The command line. A host starts the bridge without arguments; the options
// are for the person setting a host up.
#pragma once

#include <span>
#include <string_view>

enum class Mode { bridge, list, help, version, usageError };

struct Invocation {
  Mode mode;
  std::string_view offending;  // the argument a usage error names
};

// What the arguments after the program's name ask for: no arguments run the
// bridge; one known option its mode; anything else is a usage error naming
// the first argument that cannot be taken.
Invocation parseArguments(std::span<const char* const> arguments);

// The text --help prints.
extern const char* const usageText;
