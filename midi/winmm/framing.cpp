// MIDI framing for WinMM: the one table of message lengths, and the cutting.
#include "midi/winmm/framing.h"

namespace winmm {

int dataBytesAfter(std::uint8_t status) {
  if (status < 0x80) return -1;
  if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 1 : 2;  // program change and channel pressure take one
  switch (status) {
    case 0xF1:  // time code quarter frame
    case 0xF3:  // song select
      return 1;
    case 0xF2:  // song position
      return 2;
    case 0xF6:  // tune request
      return 0;
    case 0xF9:
    case 0xFD:
      return -1;  // undefined real-time
    default:
      return status >= 0xF8 ? 0 : -1;  // real-time; SysEx, F7 and the undefined F4, F5
  }
}

void Framer::appendRaw(std::uint8_t byte) {
  raw[rawLength++] = byte;
  if (rawLength == sizeof raw) flushRaw();
}

void Framer::flushRaw() {
  if (rawLength == 0) return;
  sink.longMessage({raw, rawLength});
  rawLength = 0;
}

// A message cut short is not lost: its bytes go on, as they came, with the
// bytes that form no message.
void Framer::abandonPending() {
  for (std::size_t i = 0; i < pendingLength; ++i) appendRaw(pending[i]);
  pendingLength = 0;
  status = 0;
}

void Framer::startMessage(std::uint8_t byte) {
  abandonPending();
  flushRaw();
  const int wanted = dataBytesAfter(byte);
  if (wanted < 0) {
    appendRaw(byte);
    flushRaw();
    return;
  }
  if (wanted == 0) {
    sink.shortMessage(packShort(byte));
    return;
  }
  status = byte;
  dataWanted = static_cast<std::size_t>(wanted);
  pending[pendingLength++] = byte;
}

void Framer::put(std::uint8_t byte) {
  if (byte >= 0xF8) {
    // Real-time may come anywhere, even inside another message, and leaves
    // it as it was.
    flushRaw();
    if (dataBytesAfter(byte) == 0) {
      sink.shortMessage(packShort(byte));
    } else {
      appendRaw(byte);
      flushRaw();
    }
  } else if (byte == 0xF0) {
    abandonPending();
    flushRaw();
    appendRaw(byte);
  } else if (byte == 0xF7) {
    abandonPending();
    appendRaw(byte);
    flushRaw();
    } else if (byte & 0x80) {
    startMessage(byte);
  } else if (status != 0) {
    pending[pendingLength++] = byte;
    const bool runningStatus = pending[0] < 0x80;
    if (pendingLength - (runningStatus ? 0 : 1) < dataWanted) return;
    const std::uint8_t* data = runningStatus ? pending : pending + 1;
    sink.shortMessage(packShort(status, data[0], dataWanted > 1 ? data[1] : 0));
    pendingLength = 0;
    // Only channel messages leave a running status behind.
    if (status >= 0xF0) status = 0;
  } else {
    appendRaw(byte);
  }
}

void Framer::finish() {
  abandonPending();
  flushRaw();
}

}  // namespace winmm
