#include "midi/framer.h"

#include <algorithm>
#include <cstring>

namespace midi {

int dataBytesAfter(std::uint8_t status) {
  // F0 to FF: SysEx, time code quarter frame, song position, song select, the
  // undefined F4 and F5, tune request, F7; real-time, but for the undefined F9 and FD.
  static constexpr std::int8_t systemDataBytes[16] = {-1, 1, 2, 1, -1, -1, 0, -1, 0, -1, 0, 0, 0, -1, 0, 0};
  if (status < 0x80) return -1;
  if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 1 : 2;  // program change and channel pressure take one
  return systemDataBytes[status & 0x0F];
}

Framer::Framer(FramerSink& sink, std::size_t longestRun, CutShort cutShort)
    : sink_(sink), longestRun_(std::clamp<std::size_t>(longestRun, 1, sizeof run_)), cutShort_(cutShort) {}

RunPlace Framer::nextPlace(bool more) {
  const RunPlace place{runGoesOn_, more};
  runGoesOn_ = more;
  return place;
}

// A full run waits in run_ for the byte after it, which says whether the
// run goes on in the next piece.
void Framer::appendRun(std::uint8_t byte) {
  if (runLength_ == longestRun_) passRun(true);
  run_[runLength_++] = byte;
}

// `data` is all that joins the run before a status byte or the end: a piece
// that takes its last byte leaves nothing of the run to go on.
void Framer::appendRun(std::span<const std::uint8_t> data, bool endsRun) {
  while (!data.empty()) {
    if (runLength_ == longestRun_) passRun(true);
    // A whole piece, or the rest of a run that ends here, goes from `data`
    // itself, uncopied.
    if (runLength_ == 0 && (data.size() >= longestRun_ || endsRun)) {
      const std::size_t piece = std::min(longestRun_, data.size());
      sink_.passThrough(data.first(piece), nextPlace(piece < data.size()));
      data = data.subspan(piece);
      continue;
    }
    const std::size_t taken = std::min(longestRun_ - runLength_, data.size());
    std::memcpy(run_ + runLength_, data.data(), taken);
    runLength_ += taken;
    data = data.subspan(taken);
  }
  if (endsRun) flushRun();
}

void Framer::flushRun() {
  if (runLength_ > 0) passRun(false);
}

void Framer::passRun(bool more) {
  sink_.passThrough({run_, runLength_}, nextPlace(more));
  runLength_ = 0;
}

void Framer::abandonPending() {
  if (pendingLength_ > 0) passPendingThrough();
  status_ = 0;
}

// A message cut short is not lost: its bytes pass through as they came, or
// after their running status.
void Framer::passPendingThrough() {
  if (pending_[0] < 0x80 && cutShort_ == CutShort::withStatus) appendRun(status_);
  for (std::size_t i = 0; i < pendingLength_; ++i) appendRun(pending_[i]);
  pendingLength_ = 0;
}

void Framer::put(std::uint8_t byte) {
  if (byte >= 0xF8) {
    flushRun();
    if (dataBytesAfter(byte) == 0)
      sink_.message({&byte, 1});
    else
      sink_.passThrough({&byte, 1}, {});
  } else if (byte == 0xF7) {
    abandonPending();
    appendRun(byte);
    flushRun();
    inRun_ = false;
  } else if (byte & 0x80) {
    abandonPending();
    flushRun();
    const int wanted = dataBytesAfter(byte);
    inRun_ = wanted < 0;
    if (inRun_) {
      appendRun(byte);
    } else if (wanted == 0) {
      sink_.message({&byte, 1});
    } else {
      status_ = byte;
      dataWanted_ = static_cast<std::size_t>(wanted);
      pending_[pendingLength_++] = byte;
    }
  } else {
    // Data bytes that join a run never come here: putLast appends them a
    // stretch at a time.
    pending_[pendingLength_++] = byte;
    const std::uint8_t* data = pending_[0] & 0x80 ? pending_ + 1 : pending_;
    if (static_cast<std::size_t>(pending_ + pendingLength_ - data) < dataWanted_) return;
    const std::uint8_t whole[3] = {status_, data[0], dataWanted_ > 1 ? data[1] : std::uint8_t{0}};
    sink_.message({whole, 1 + dataWanted_});
    pendingLength_ = 0;
    // Only channel messages leave a running status behind.
    if (status_ >= 0xF0) status_ = 0;
  }
}

namespace {

// Whether any of `length` bytes is a status byte: the high bits of a word at
// a time, which the compiler keeps to about one instruction for each word.
template <std::size_t length, typename Word = std::uint64_t>
bool anyStatus(const std::uint8_t* bytes) {
  Word any = 0;
  for (std::size_t at = 0; at < length; at += sizeof(Word)) {
    Word word;
    std::memcpy(&word, bytes + at, sizeof word);
    any |= word;
  }
  return (any & static_cast<Word>(0x8080808080808080)) != 0;
}

// How many bytes from the start are data bytes. A SysEx is all data bytes
// but its ends, so they are checked a block at a time while they last; what
// is left, shorter than a block, is checked as the last block (or word)
// again, whose first bytes are already known to be data.
std::size_t dataBytesAtStart(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t block = 128;
  const std::uint8_t* data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t at = 0;
  if (size >= 8) {
    while (at + block <= size && !anyStatus<block>(data + at)) at += block;
    if (at + block > size && size >= block && !anyStatus<block>(data + size - block)) return size;
    while (at + 8 <= size && !anyStatus<8>(data + at)) at += 8;
    if (at + 8 > size && !anyStatus<8>(data + size - 8)) return size;
  } else if (size >= 4 && !anyStatus<4, std::uint32_t>(data) && !anyStatus<4, std::uint32_t>(data + size - 4)) {
    return size;
  }
  while (at < size && data[at] < 0x80) ++at;
  return at;
}

}  // namespace

void Framer::putLast(std::span<const std::uint8_t> bytes) {
  // The commonest command after a short message, one whole SysEx or a run of
  // data bytes, goes straight from `bytes`, cut where the loop below cuts it.
  const std::uint8_t first = bytes.empty() ? 0x80 : bytes.front();
  if (first == 0xF0 || first < 0x80) {
    const bool endsWithF7 = bytes.size() >= 2 && bytes.back() == 0xF7;
    const std::size_t from = first == 0xF0;
    const std::size_t inside = bytes.size() - from - endsWithF7;
    if (dataBytesAtStart(bytes.subspan(from, inside)) == inside) {
      for (; bytes.size() > longestRun_; bytes = bytes.subspan(longestRun_))
        sink_.passThrough(bytes.first(longestRun_), nextPlace(true));
      sink_.passThrough(bytes, nextPlace(false));
      return;
    }
  }
  while (!bytes.empty()) {
    const std::uint8_t first = bytes[0];
    // A SysEx's start or data bytes that join a run, with the data bytes and
    // any F7 after them, taken as one stretch, so that whole pieces and a
    // run's end go from the span itself.
    if (first == 0xF0 || (first < 0x80 && (inRun_ || status_ == 0))) {
      std::size_t length = 0;
      if (first == 0xF0) {
        abandonPending();
        flushRun();
        length = 1;
      }
      // A last F7 is left out of the scan, which then runs a block at a time
      // to the end of a whole SysEx.
      const std::size_t before = bytes.size() - (bytes.back() == 0xF7 && bytes.size() > length);
      length += dataBytesAtStart(bytes.first(before).subspan(length));
      // Inside a run nothing is pending and no status runs, so an F7 does
      // no more than end it; so does the end of the bytes.
      const bool endsWithF7 = length < bytes.size() && bytes[length] == 0xF7;
      length += endsWithF7;
      inRun_ = !endsWithF7;
      appendRun(bytes.first(length), endsWithF7 || length == bytes.size());
      bytes = bytes.subspan(length);
      continue;
    }
    // A whole channel or system common message, as put(byte) would gather it
    // byte by byte; it goes from the span itself.
    const int wanted = dataBytesAfter(first);
    if (wanted > 0 && bytes.size() > static_cast<std::size_t>(wanted) && bytes[1] < 0x80 &&
        (wanted == 1 || bytes[2] < 0x80)) {
      abandonPending();
      flushRun();
      inRun_ = false;
      sink_.message(bytes.first(1 + static_cast<std::size_t>(wanted)));
      // Only channel messages leave a running status behind.
      status_ = first < 0xF0 ? first : 0;
      dataWanted_ = static_cast<std::size_t>(wanted);
      bytes = bytes.subspan(1 + static_cast<std::size_t>(wanted));
      continue;
    }
    put(first);
    bytes = bytes.subspan(1);
  }
  // What is held goes: a message cut short or the rest of a run.
  abandonPending();
  flushRun();
  inRun_ = false;
}

}  // namespace midi
