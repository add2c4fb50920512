#include "midi/winmm/stall_policy.h"

#include <algorithm>

namespace winmm {

namespace {

bool isRealTime(std::uint8_t byte) { return byte >= 0xF8; }

// Whether a SysEx is open after `bytes`, given whether one was before: any
// status byte but real-time ends one.
bool sysexOpenAfter(bool open, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) {
    if (byte == 0xF0)
      open = true;
    else if (byte >= 0x80 && !isRealTime(byte))
      open = false;
  }
  return open;
}

}  // namespace

void StallPolicy::message(std::uint8_t status) {
  if (isRealTime(status)) return;
  inSysex_ = dropping_ = false;
}

std::span<const std::uint8_t> StallPolicy::passThrough(std::span<const std::uint8_t> bytes) {
  if (!dropping_) return bytes;
  std::size_t at = 0;
  while (at < bytes.size() && (bytes[at] < 0x80 || isRealTime(bytes[at]))) ++at;
  // A real-time byte comes as a piece of its own, between two of the SysEx.
  if (at == 1 && isRealTime(bytes[0])) return bytes;
  if (at == bytes.size()) return {};
  dropping_ = false;
  if (bytes[at] == 0xF7) ++at;
  return bytes.subspan(at);
}

// A reset drops what the driver held or had not taken and sends no F7;
// Microsoft leaves ending the SysEx to the program. Where the driver was is
// not known, so a SysEx that the message began or went on with is taken as
// cut.
void StallPolicy::sent(std::span<const std::uint8_t> bytes, Outcome outcome) {
  const bool hadSysex = inSysex_ || std::find(bytes.begin(), bytes.end(), 0xF0) != bytes.end();
  const bool openAfter = sysexOpenAfter(inSysex_, bytes);
  givenUp_ = outcome != Outcome::done;
  if (outcome == Outcome::done || !hadSysex) {
    inSysex_ = openAfter;
    return;
  }
  inSysex_ = false;
  owesEnd_ = true;
  dropping_ = openAfter;
}

}  // namespace winmm
