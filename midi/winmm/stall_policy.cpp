#include "midi/winmm/stall_policy.h"

namespace winmm {

namespace {

bool isRealTime(std::uint8_t byte) { return byte >= 0xF8; }

// Whether a SysEx is open after a piece, given whether one was before. A
// piece has a status byte other than real-time only first and an F7 only
// last (midi/framer.h), so its ends tell: F0 opens one, any other status but
// real-time closes it, and so does an F7 at the end.
bool sysexOpenAfter(bool open, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return open;
  if (bytes.front() >= 0x80 && !isRealTime(bytes.front())) open = bytes.front() == 0xF0;
  return open && bytes.back() != 0xF7;
}

}  // namespace

void StallPolicy::message(std::uint8_t status) {
  if (!isRealTime(status)) inSysex_ = dropping_ = false;
}

// A piece that begins with a data byte or F7 is of the cut SysEx, whole.
std::span<const std::uint8_t> StallPolicy::passThrough(std::span<const std::uint8_t> bytes) {
  if (!dropping_ || bytes.empty()) return bytes;
  const std::uint8_t first = bytes.front();
  if (first >= 0x80 && first != 0xF7) {
    if (!isRealTime(first)) dropping_ = false;
    return bytes;
  }
  dropping_ = bytes.back() != 0xF7;
  return {};
}

// A reset drops what the driver held or had not taken and sends no F7;
// Microsoft leaves ending the SysEx to the program. Where the driver was is
// not known, so a SysEx that the message began or went on with is taken as
// cut.
void StallPolicy::sent(std::span<const std::uint8_t> bytes, Outcome outcome) {
  const bool cut = outcome != Outcome::done && (inSysex_ || (!bytes.empty() && bytes.front() == 0xF0));
  const bool openAfter = sysexOpenAfter(inSysex_, bytes);
  givenUp_ = outcome != Outcome::done;
  inSysex_ = openAfter && !cut;
  if (cut) {
    owesEnd_ = true;
    dropping_ = openAfter;
  }
}

}  // namespace winmm
