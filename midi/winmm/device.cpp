#include "midi/winmm/device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "midi/winmm/devices.h"
#include "midi/winmm/header_flags.h"

namespace winmm {

namespace {

// The step a wait for a driver is taken in at most.
constexpr auto waitStep = std::chrono::milliseconds(100);
// How soon a message the driver was not ready for is offered again.
constexpr auto retryStep = std::chrono::milliseconds(1);

void closeHandle(const Handle& output) {
  midiOutClose(output.handle);
  CloseHandle(output.done);
}

bool isDone(MIDIHDR& header) { return (loadFlags(header) & MHDR_DONE) != 0; }

// What WinMM answers for a handle whose device has gone.
bool isGone(MMRESULT result) { return result == MMSYSERR_NODRIVER || result == MMSYSERR_INVALHANDLE; }

constexpr std::uint8_t endOfExclusive[] = {0xF7};

// Offers a message until the driver answers other than "not ready" (its
// hardware busy with other data: the message was not taken), the time is
// up, or the bridge is exiting; returns the last answer.
template <typename Offer>
MMRESULT offerUntil(Offer offer, Clock::time_point until, const std::atomic<bool>& stop) {
  for (;;) {
    const MMRESULT result = offer();
    if (result != MIDIERR_NOTREADY || stop || Clock::now() >= until) return result;
    std::this_thread::sleep_for(retryStep);
  }
}

// The number looked up may belong to another device by the time it is
// opened, if devices came and went in between: what was opened is checked,
// and the lookup made once more. A device found busy is looked up again too,
// as the number may have moved onto another program's device; one still busy
// is reported.
std::unique_ptr<Handle> openDevice(MIDIEndpointRef endpoint) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::optional<UINT> number = deviceNumber(endpoint);
    if (!number) return nullptr;
    const HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (done == nullptr) return nullptr;
    HMIDIOUT handle = nullptr;
    const MMRESULT result = midiOutOpen(&handle, *number, reinterpret_cast<DWORD_PTR>(done), 0, CALLBACK_EVENT);
    if (result == MMSYSERR_NOERROR && isDevice(handle, endpoint)) {
      auto output = std::make_unique<Handle>();
      output->handle = handle;
      output->done = done;
      return output;
    }
    if (result == MMSYSERR_NOERROR) midiOutClose(handle);
    CloseHandle(done);
    if (result == MMSYSERR_ALLOCATED && deviceNumber(endpoint) == number) {
      std::fprintf(stderr, "vellodar: %s is in use by another program: message dropped\n",
                   lastKnownName(endpoint).c_str());
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

bool closeIfReturned(Handle& output) {
  UINT number;
  if (!isDone(output.header) && !isGone(midiOutGetID(output.handle, &number))) return false;
  midiOutUnprepareHeader(output.handle, &output.header, sizeof output.header);
  closeHandle(output);
  return true;
}

bool Device::send(std::uint8_t kind, std::span<const std::uint8_t> bytes, std::vector<std::unique_ptr<Handle>>& kept) {
  if (kind == endKind) {
    reopened_ = skipCommand_ = false;
    return true;
  }
  if (skipCommand_) return true;
  if (kind == shortKind)
    policy_.message(bytes[0]);
  else
    bytes = policy_.passThrough(bytes);
  if (bytes.empty() || !ensureOpen()) return true;
  owedEnd(kept);
  if (!ensureOpen()) return true;
  if (policy_.owesEnd()) return notTaken(bytes);
  MMRESULT result = MMSYSERR_NOERROR;
  if (kind == shortKind) {
    DWORD packed = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) packed |= static_cast<DWORD>(bytes[i]) << (8 * i);
    const Clock::time_point offered = Clock::now();
    while (output_ != nullptr &&
           isGone(result = offerUntil([&] { return midiOutShortMsg(output_->handle, packed); },
                                      policy_.resetAt(offered), stop_)))
      reopen();
    if (result == MIDIERR_NOTREADY) notTaken(bytes, true);
  } else {
    while (output_ != nullptr && isGone(result = sendLong(bytes, kept))) reopen();
    owedEnd(kept);
  }
  return result != MIDIERR_NOTREADY;
}

void Device::closeIfDeparted() {
  if (output_ != nullptr && !isDevice(output_->handle, endpoint_)) close();
}

void Device::close() {
  if (output_ == nullptr) return;
  closeHandle(*output_);
  output_ = nullptr;
}

bool Device::ensureOpen() {
  if (output_ == nullptr) output_ = openDevice(endpoint_);
  if (output_ == nullptr) skipCommand_ = true;
  return output_ != nullptr;
}

// The F7 a reset left owing goes before anything else, on whichever handle
// the device has now. It stays owed while the driver is not ready for it.
void Device::owedEnd(std::vector<std::unique_ptr<Handle>>& kept) {
  if (!policy_.owesEnd() || output_ == nullptr) return;
  if (sendLong(endOfExclusive, kept) != MIDIERR_NOTREADY) policy_.ended();
}

// Drops a message that would go before the F7 the device is owed or, with
// `reset`, one the driver was not ready for through the policy's time: that
// driver has stalled and is reset. Does nothing at exit. Returns false.
bool Device::notTaken(std::span<const std::uint8_t> bytes, bool reset) {
  if (stop_) return false;
  if (reset) midiOutReset(output_->handle);
  policy_.sent(bytes, StallPolicy::Outcome::reset);
  return false;
}

// A device unplugged and plugged in again keeps its endpoint but not its
// handle: one more open in a command finds it, if it is back.
void Device::reopen() {
  close();
  if (reopened_) {
    skipCommand_ = true;
    return;
  }
  reopened_ = true;
  ensureOpen();
}

MMRESULT Device::sendLong(std::span<const std::uint8_t> bytes, std::vector<std::unique_ptr<Handle>>& kept) {
  Handle& output = *output_;
  MIDIHDR& header = output.header;
  std::memcpy(output.data, bytes.data(), bytes.size());
  header = {};
  header.lpData = output.data;
  header.dwBufferLength = header.dwBytesRecorded = static_cast<DWORD>(bytes.size());
  MMRESULT result = midiOutPrepareHeader(output.handle, &header, sizeof header);
  if (result != MMSYSERR_NOERROR) return result;
  // The time the driver has for the message runs from its first offer.
  const Clock::time_point offered = Clock::now();
  result = offerUntil([&] { return midiOutLongMsg(output.handle, &header, sizeof header); }, policy_.resetAt(offered),
                      stop_);
  if (result != MMSYSERR_NOERROR) {
    // Not taken, the buffer is still the bridge's.
    midiOutUnprepareHeader(output.handle, &header, sizeof header);
    if (result == MIDIERR_NOTREADY) notTaken(bytes, true);
    return result;
  }
  const StallPolicy::Outcome outcome = awaitDone(output, offered);
  policy_.sent(bytes, outcome);
  if (outcome == StallPolicy::Outcome::kept)
    kept.push_back(std::move(output_));
  else
    midiOutUnprepareHeader(output.handle, &header, sizeof header);
  return MMSYSERR_NOERROR;
}

// Waits for the buffer until the policy's reset time, then resets the driver
// and waits until the policy leaves the buffer to it. A wait that fails counts
// as waited through, so it cannot spin. At exit the wait stops at once.
StallPolicy::Outcome Device::awaitDone(Handle& output, Clock::time_point offered) {
  Clock::time_point now = Clock::now();
  const Clock::time_point resetAt = policy_.resetAt(offered);
  std::optional<Clock::time_point> leaveAt;
  while (!isDone(output.header)) {
    if (stop_) return StallPolicy::Outcome::kept;
    if (!leaveAt && now >= resetAt) {
      midiOutReset(output.handle);
      leaveAt = policy_.leaveAt(now);
      continue;
    }
    if (leaveAt && now >= *leaveAt) return StallPolicy::Outcome::kept;
    const auto step = std::clamp(std::chrono::ceil<std::chrono::milliseconds>((leaveAt ? *leaveAt : resetAt) - now),
                                 std::chrono::milliseconds(1), waitStep);
    const DWORD waited = WaitForSingleObject(output.done, static_cast<DWORD>(step.count()));
    if (waited != WAIT_OBJECT_0 && waited != WAIT_TIMEOUT) std::this_thread::sleep_for(step);
    now = Clock::now();
  }
  return leaveAt ? StallPolicy::Outcome::reset : StallPolicy::Outcome::done;
}

}  // namespace winmm
