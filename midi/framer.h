// Where a MIDI message begins and ends: the one place that knows, shared by
// the services that must hand their system whole messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace midi {

// Where a piece passed through stands in its run: a run longer than the
// framer's longest goes in several pieces, one after another.
struct RunPlace {
  bool goesOn = false;  // the piece continues the run of the piece just before
  bool more = false;    // the next piece continues this one's run
  bool operator==(const RunPlace&) const = default;
};

// Receives the pieces in the order they are to be sent.
class FramerSink {
 public:
  // A whole channel, system common or real-time message, its status byte
  // always spelled out (running status expanded): 1 to 3 bytes.
  virtual void message(std::span<const std::uint8_t> bytes) = 0;
  // A SysEx or a part of one, or bytes that form no message, as they came:
  // 1 to the framer's longest run of bytes. A status byte other than
  // real-time comes, if at all, only first, and an F7 only last (90 40 F7 is
  // a piece: a message cut short by F7). No piece holds a real-time byte but
  // the undefined F9 and FD, each a piece alone.
  virtual void passThrough(std::span<const std::uint8_t> bytes, RunPlace place) = 0;

 protected:
  ~FramerSink() = default;
};

// How a message cut short under running status passes through: as it came,
// or after its status (for a system whose packets may not carry running
// status from one to the next).
enum class CutShort { asItCame, withStatus };

// Cuts a command's bytes into pieces.
// - Running status holds until the next status byte other than real-time,
//   or until the end: a data byte after a complete channel message repeats
//   its status, which the message spells out.
// - SysEx runs from F0 to F7 and passes through, in pieces of at most
//   `longestRun` bytes.
// - A real-time byte may come anywhere and is its own message, in place: a
//   SysEx or other pass-through run around it ends before it and goes on
//   after it; a channel or system common message around it is sent whole,
//   after it.
// - Bytes that form no message pass through as they came (but see CutShort):
//   data bytes with no status before them, a stray F7 (which also ends the
//   run it falls in), and a message cut short by a status byte or by the end.
//   The undefined F4 and F5 begin a run that takes the data bytes after them,
//   as a receiver would ignore them together; the undefined real-time F9 and
//   FD pass through alone, in place.
class Framer {
 public:
  Framer(FramerSink& sink, std::size_t longestRun, CutShort cutShort = CutShort::asItCame);
  // Cuts all of a command's bytes and hands each piece to the sink; a piece
  // of a run goes to the sink from `bytes` itself where it can, uncopied.
  void putLast(std::span<const std::uint8_t> bytes);

 private:
  void put(std::uint8_t byte);
  void appendRun(std::uint8_t byte);
  // With endsRun, the run ends with the last of `data`, which flushes it.
  void appendRun(std::span<const std::uint8_t> data, bool endsRun);
  void flushRun();
  void passRun(bool more);
  RunPlace nextPlace(bool more);
  void abandonPending();
  void passPendingThrough();

  // The fields a framer starts with side by side, and its buffer last, so
  // that making one for a command costs a few stores.
  FramerSink& sink_;
  std::size_t longestRun_;
  std::size_t runLength_ = 0;
  std::size_t pendingLength_ = 0;  // bytes in pending_
  std::size_t dataWanted_ = 0;     // data bytes the gathered message takes
  CutShort cutShort_;
  // Inside a SysEx or an undefined status's run, or after data bytes that
  // form no message: data bytes join the run.
  bool inRun_ = false;
  bool runGoesOn_ = false;  // the last piece was cut at the longest run and the next continues it
  std::uint8_t status_ = 0;  // the message being gathered, or the running status; 0 for none
  // The gathered message's bytes, as they came: its status byte first unless
  // running status stands for it.
  std::uint8_t pending_[3] = {};
  std::uint8_t run_[256];
};

// The data bytes a message with this status byte takes, or -1 when the byte
// begins no message of a known length (a data byte, SysEx, F7, and the
// undefined F4, F5, F9 and FD).
int dataBytesAfter(std::uint8_t status);

}  // namespace midi
