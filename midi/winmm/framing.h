// How the WinMM service cuts a command's bytes into what WinMM sends: short
// messages (a channel, system common or real-time message, its status byte
// always included) and long messages (SysEx, and bytes that form no message,
// passed on exactly as they came).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace winmm {

// The most bytes one long message carries.
inline constexpr std::size_t maxLongMessage = 256;

// A short message packed as midiOutShortMsg takes it: status byte in the
// low byte, then the first and second data bytes.
inline std::uint32_t packShort(std::uint8_t status, std::uint8_t first = 0, std::uint8_t second = 0) {
  return static_cast<std::uint32_t>(status) | static_cast<std::uint32_t>(first) << 8 |
         static_cast<std::uint32_t>(second) << 16;
}

// Receives the pieces in the order they are to be sent.
struct Sink {
  virtual void shortMessage(std::uint32_t packed) = 0;
  virtual void longMessage(std::span<const std::uint8_t> bytes) = 0;

 protected:
  ~Sink() = default;
};

// Cuts bytes into pieces as they come. Running status holds until the next
// status byte other than real-time, or until finish: a data byte that
// follows a complete channel message repeats its status, which the short
// message spells out. SysEx and bytes that form no message (data bytes with
// no status before them, a stray F7, the undefined F4, F5, F9 and FD, a
// message cut short) go as long messages of at most maxLongMessage bytes; a
// real-time byte inside them goes as a short message between two of them.
class Framer {
 public:
  explicit Framer(Sink& sink) : sink(sink) {}
  void put(std::uint8_t byte);
  // Sends what is held: a message cut short or the rest of a long one.
  void finish();

 private:
  void appendRaw(std::uint8_t byte);
  void flushRaw();
  void abandonPending();
  void startMessage(std::uint8_t status);

  Sink& sink;
  std::uint8_t raw[maxLongMessage];
  std::size_t rawLength = 0;
  // The message being gathered, or the running status; 0 for none, which
  // makes a data byte part of a long message.
  std::uint8_t status = 0;
  std::uint8_t pending[3] = {};  // the bytes of it gathered so far, as they came
  std::size_t pendingLength = 0;
  std::size_t dataWanted = 0;    // data bytes the message takes
};

// The data bytes a message with this status byte takes, or -1 when the byte
// begins no message of its own (SysEx, F7, an undefined status, a data byte).
int dataBytesAfter(std::uint8_t status);

}  // namespace winmm
