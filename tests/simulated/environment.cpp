// The simulated service set up from the environment, before main, for the
// executable the end-to-end tests and benchmarks run: it offers the
// destinations of VELLODAR_SIM_DESTINATIONS (one "display name<TAB>name" a
// line), fails start-up where VELLODAR_SIM_FAIL says ("client" or "port"),
// writes each command, as it ends, to the file VELLODAR_SIM_SENDS names as
// the destination and the bytes in hexadecimal, and keeps no records in
// memory.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "simulated/simulated.h"

namespace {

std::FILE* sendFile = nullptr;

void writeCommand(const simulated::Command& command) {
  std::fprintf(sendFile, "%u", command.destination);
  for (std::uint8_t byte : command.bytes) std::fprintf(sendFile, " %02X", byte);
  std::fputc('\n', sendFile);
  std::fflush(sendFile);
}

void offerDestinations(std::string_view list) {
  while (!list.empty()) {
    const std::string_view line = list.substr(0, list.find('\n'));
    list.remove_prefix(std::min(list.size(), line.size() + 1));
    const std::size_t tab = line.find('\t');
    simulated::addDestination(std::string(line.substr(0, tab)),
                              tab == std::string_view::npos ? "" : std::string(line.substr(tab + 1)));
  }
}

[[maybe_unused]] const bool configured = [] {
  simulated::keepRecords(false);
  if (const char* fail = std::getenv("VELLODAR_SIM_FAIL")) {
    if (std::string_view(fail) == "client") simulated::failAt(simulated::StartUpStep::clientCreate);
    if (std::string_view(fail) == "port") simulated::failAt(simulated::StartUpStep::outputPortCreate);
  }
  if (const char* path = std::getenv("VELLODAR_SIM_SENDS"); path && (sendFile = std::fopen(path, "wb")))
    simulated::onCommand(writeCommand);
  if (const char* list = std::getenv("VELLODAR_SIM_DESTINATIONS")) offerDestinations(list);
  return true;
}();

}  // namespace
