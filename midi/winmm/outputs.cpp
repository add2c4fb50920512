// Opening, sending to and closing WinMM output devices.
#include "midi/winmm/outputs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "midi/winmm/devices.h"
#include "midi/winmm/header_flags.h"

namespace winmm {

struct Output {
  MIDIEndpointRef endpoint;
  HMIDIOUT handle;
  HANDLE done;  // signalled by the driver as it finishes with a buffer
  // A long message's header and bytes, in place for as long as the driver
  // may hold them.
  MIDIHDR header{};
  char data[maxLongMessage];
  bool inSysex = false;  // what went so far leaves a SysEx open
  // Dropping the rest of a SysEx whose driver was reset: the driver dropped
  // what it held, so the device must not get the tail.
  bool cutting = false;
  // Stalled once: waited for only Timing::prompt per long message, until it
  // finishes one within that.
  bool givenUp = false;
};

}  // namespace winmm

namespace {

using winmm::Output;

// The step a wait for a driver is taken in, so that a wait that fails does
// not spin.
constexpr DWORD waitStep = 100;

void reportBusy(MIDIEndpointRef endpoint) {
  std::fprintf(stderr, "vellodar: %s is in use by another program: message dropped\n",
               winmm::lastKnownName(endpoint).c_str());
}

void closeOutput(const Output& output) {
  midiOutClose(output.handle);
  CloseHandle(output.done);
}

bool isDone(MIDIHDR& header) { return (winmm::loadFlags(header) & MHDR_DONE) != 0; }

enum class Outcome { done, reset, kept };

// Waits `limit` for the driver to hand the buffer back, then resets it and
// waits `afterReset` more. A wait that ends other than by the event counts as
// waited through.
Outcome awaitDone(Output& output, DWORD limit, DWORD afterReset) {
  DWORD waited = 0;
  bool reset = false;
  while (!isDone(output.header)) {
    const DWORD until = reset ? limit + afterReset : limit;
    if (reset && waited >= until) return Outcome::kept;
    const DWORD step = std::clamp<DWORD>(until - waited, 1, waitStep);
    if (WaitForSingleObject(output.done, step) != WAIT_OBJECT_0) waited += step;
    if (!reset && waited >= limit) {
      midiOutReset(output.handle);
      reset = true;
    }
  }
  return reset ? Outcome::reset : Outcome::done;
}

// Whether a SysEx is open after `bytes`, given whether one was before: any
// status byte but real-time ends one.
bool sysexOpenAfter(bool open, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) {
    if (byte == 0xF0)
      open = true;
    else if (byte >= 0x80 && byte < 0xF8)
      open = false;
  }
  return open;
}

// What WinMM answers for a handle whose device has gone.
bool isGone(MMRESULT result) { return result == MMSYSERR_NODRIVER || result == MMSYSERR_INVALHANDLE; }

constexpr std::uint8_t endOfExclusive[] = {0xF7};

}  // namespace

namespace winmm {

class DeviceSink {
 public:
  DeviceSink(Outputs& outputs, MIDIEndpointRef endpoint, Output* output, bool reopened)
      : outputs_(outputs), endpoint_(endpoint), output_(output), reopened_(reopened) {}

  Output* output() const { return output_; }
  bool reopened() const { return reopened_; }

  // A whole message goes as a short message, packed as midiOutShortMsg takes
  // it (status in the low byte).
  void message(std::span<const std::uint8_t> bytes) {
    DWORD packed = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) packed |= static_cast<DWORD>(bytes[i]) << (8 * i);
    if (output_ != nullptr && bytes[0] < 0xF8) output_->inSysex = output_->cutting = false;
    while (output_ != nullptr && isGone(midiOutShortMsg(output_->handle, packed))) reopen();
  }

  // What the framer passes through goes as long messages.
  void passThrough(std::span<const std::uint8_t> bytes) {
    if (output_ != nullptr && output_->cutting) bytes = afterCut(bytes);
    if (bytes.empty()) return;
    while (output_ != nullptr && isGone(sendPiece(bytes))) reopen();
  }

 private:

  // The part of `bytes` that is no longer the SysEx being cut: its data and
  // its own F7 are dropped, the F7 that ends it having gone already.
  std::span<const std::uint8_t> afterCut(std::span<const std::uint8_t> bytes) {
    std::size_t at = 0;
    while (at < bytes.size() && bytes[at] < 0x80) ++at;
    if (at == bytes.size()) return {};
    output_->cutting = false;
    if (bytes[at] == 0xF7) ++at;
    return bytes.subspan(at);
  }

  // A reset drops what the driver held and sends no EOX; Microsoft leaves
  // ending the SysEx to the program. The device, having stalled, is then not
  // waited for as long.
  MMRESULT sendPiece(std::span<const std::uint8_t> bytes) {
    const bool hadSysex = output_->inSysex || std::find(bytes.begin(), bytes.end(), 0xF0) != bytes.end();
    const bool openAfter = sysexOpenAfter(output_->inSysex, bytes);
    bool reset = false;
    const MMRESULT result = sendLong(bytes, reset);
    if (result != MMSYSERR_NOERROR || output_ == nullptr) return result;
    output_->inSysex = openAfter;
    if (reset && hadSysex) {
      output_->inSysex = false;
      output_->cutting = openAfter;
      bool again = false;
      if (sendLong(endOfExclusive, again) != MMSYSERR_NOERROR) return MMSYSERR_NOERROR;
    }
    return MMSYSERR_NOERROR;
  }

  MMRESULT sendLong(std::span<const std::uint8_t> bytes, bool& reset) {
    Output& output = *output_;
    MIDIHDR& header = output.header;
    std::memcpy(output.data, bytes.data(), bytes.size());
    header = {};
    header.lpData = output.data;
    header.dwBufferLength = header.dwBytesRecorded = static_cast<DWORD>(bytes.size());
    MMRESULT result = midiOutPrepareHeader(output.handle, &header, sizeof header);
    if (result != MMSYSERR_NOERROR) return result;
    result = midiOutLongMsg(output.handle, &header, sizeof header);
    if (result == MMSYSERR_NOERROR) {
      const Timing& timing = outputs_.timing_;
      const auto limit = output.givenUp ? timing.prompt : timing.stall;
      switch (awaitDone(output, static_cast<DWORD>(limit.count()), static_cast<DWORD>(timing.stall.count()))) {
        case Outcome::kept:
          outputs_.retire(output_);
          output_ = nullptr;
          return MMSYSERR_NOERROR;
        case Outcome::reset:
          output.givenUp = reset = true;
          break;
        case Outcome::done:
          output.givenUp = false;
          break;
      }
    }
    midiOutUnprepareHeader(output.handle, &header, sizeof header);
    return result;
  }

  // A device unplugged and plugged in again keeps its endpoint but not its
  // handle: one more open finds it, if it is back.
  void reopen() {
    outputs_.drop(output_);
    output_ = nullptr;
    if (reopened_) return;
    reopened_ = true;
    output_ = outputs_.open(endpoint_);
  }

  Outputs& outputs_;
  MIDIEndpointRef endpoint_;
  Output* output_;
  bool reopened_;
};

Outputs::Outputs(Timing timing) : timing_(timing) {}

Outputs::~Outputs() {
  closeAll();
  // A buffer still in a driver's hands stays where it is.
  for (std::unique_ptr<Output>& output : retired_) (void)output.release();
}

Output* Outputs::find(MIDIEndpointRef endpoint) {
  for (const std::unique_ptr<Output>& output : open_)
    if (output->endpoint == endpoint) return output.get();
  return nullptr;
}

// The number looked up may belong to another device by the time it is
// opened, if devices came and went in between: what was opened is checked,
// and the lookup made once more. A device found busy is looked up again too,
// as the number may have moved onto another program's device.
Output* Outputs::open(MIDIEndpointRef endpoint) {
  if (Output* output = find(endpoint)) return output;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::optional<UINT> number = deviceNumber(endpoint);
    if (!number) return nullptr;
    const HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (done == nullptr) return nullptr;
    HMIDIOUT handle = nullptr;
    const MMRESULT result = midiOutOpen(&handle, *number, reinterpret_cast<DWORD_PTR>(done), 0, CALLBACK_EVENT);
    if (result == MMSYSERR_NOERROR && isDevice(handle, endpoint)) {
      auto output = std::make_unique<Output>();
      output->endpoint = endpoint;
      output->handle = handle;
      output->done = done;
      open_.push_back(std::move(output));
      return open_.back().get();
    }
    if (result == MMSYSERR_NOERROR) midiOutClose(handle);
    CloseHandle(done);
    if (result == MMSYSERR_ALLOCATED && deviceNumber(endpoint) == number) {
      reportBusy(endpoint);
      return nullptr;
    }
  }
  return nullptr;
}

void Outputs::drop(Output* output) {
  closeOutput(*output);
  std::erase_if(open_, [&](const std::unique_ptr<Output>& held) { return held.get() == output; });
}

void Outputs::retire(Output* output) {
  const auto at = std::find_if(open_.begin(), open_.end(),
                               [&](const std::unique_ptr<Output>& held) { return held.get() == output; });
  retired_.push_back(std::move(*at));
  open_.erase(at);
}

// The device is opened once for the command, and opened again at most once
// if it went away meanwhile; a device that cannot be opened has the
// command's pieces dropped.
template <typename Send>
void Outputs::sendPiece(MIDIEndpointRef endpoint, Send&& send) {
  if (command_.owns_lock() && commandTo_ != endpoint) endCommand();
  if (!command_.owns_lock()) {
    command_.lock();
    retiredBefore_ = retired_.size();
    commandTo_ = endpoint;
    commandOutput_ = open(endpoint);
    reopened_ = false;
  }
  DeviceSink sink(*this, endpoint, commandOutput_, reopened_);
  send(sink);
  commandOutput_ = sink.output();
  reopened_ = sink.reopened();
}

void Outputs::sendMessage(MIDIEndpointRef endpoint, std::span<const std::uint8_t> message) {
  sendPiece(endpoint, [&](DeviceSink& sink) { sink.message(message); });
}

void Outputs::sendPassThrough(MIDIEndpointRef endpoint, std::span<const std::uint8_t> bytes) {
  sendPiece(endpoint, [&](DeviceSink& sink) { sink.passThrough(bytes); });
}

bool Outputs::endCommand() {
  if (!command_.owns_lock()) return false;
  const bool retired = retired_.size() > retiredBefore_;
  commandTo_ = 0;
  commandOutput_ = nullptr;
  command_.unlock();
  return retired;
}

bool Outputs::closeReturned() {
  std::lock_guard guard(lock_);
  std::erase_if(retired_, [](const std::unique_ptr<Output>& output) {
    if (!isDone(output->header)) return false;
    midiOutUnprepareHeader(output->handle, &output->header, sizeof output->header);
    closeOutput(*output);
    return true;
  });
  return !retired_.empty();
}

// A handle WinMM no longer knows, or one whose number a fresh listing gives
// to another identity, is to a device that left.
void Outputs::closeDeparted() {
  std::lock_guard guard(lock_);
  std::erase_if(open_, [](const std::unique_ptr<Output>& output) {
    if (isDevice(output->handle, output->endpoint)) return false;
    closeOutput(*output);
    return true;
  });
}

void Outputs::closeAll() {
  {
    std::lock_guard guard(lock_);
    for (const std::unique_ptr<Output>& output : open_) closeOutput(*output);
    open_.clear();
  }
  closeReturned();
}

}  // namespace winmm
