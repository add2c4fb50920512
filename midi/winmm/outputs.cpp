// Opening, sending to and closing WinMM output devices.
#include "midi/winmm/outputs.h"

#include <windows.h>
#include <mmsystem.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "midi/framer.h"
#include "midi/packet_list.h"
#include "midi/winmm/devices.h"
#include "midi/winmm/header_flags.h"

namespace {

// The most bytes one long message carries.
constexpr std::size_t maxLongMessage = 256;

// A long message's header and bytes, on the heap: a driver that never hands
// them back keeps them for good.
struct LongBuffer {
  MIDIHDR header;
  char data[maxLongMessage];
};

struct Output {
  MIDIEndpointRef endpoint;
  HMIDIOUT handle;
  HANDLE done;  // signalled by the driver as it finishes with a buffer
  std::unique_ptr<LongBuffer> buffer;
  winmm::Clock::time_point lastSend;
};

// Guards `open`: the reader sends, the main loop closes. These and `retired`
// are never destroyed, since the reader may exit while the main loop closes.
std::mutex& lock = *new std::mutex;
std::vector<Output>& open = *new std::vector<Output>;
// Outputs whose driver kept a buffer through a reset: the driver may still
// write to it and signal the event, so neither is ever freed.
std::vector<Output>& retired = *new std::vector<Output>;

// 256 bytes take 82 ms on a MIDI cable; a driver holding a buffer for
// stallTime has stalled.
constexpr DWORD waitStep = 100;

void reportBusy(MIDIEndpointRef endpoint) {
  std::fprintf(stderr, "vellodar: %s is in use by another program: message dropped\n",
               winmm::lastKnownName(endpoint).c_str());
}

void closeOutput(const Output& output) {
  midiOutClose(output.handle);
  CloseHandle(output.done);
}

void drop(Output* output) {
  closeOutput(*output);
  open.erase(open.begin() + (output - open.data()));
}

// The number looked up may belong to another device by the time it is
// opened, if devices came and went in between: what was opened is checked,
// and the lookup made once more. A device found busy is looked up again too,
// as the number may have moved onto another program's device.
Output* openOutput(MIDIEndpointRef endpoint, bool& opened) {
  for (Output& output : open)
    if (output.endpoint == endpoint) return &output;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::optional<UINT> number = winmm::deviceNumber(endpoint);
    if (!number) return nullptr;
    const HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (done == nullptr) return nullptr;
    HMIDIOUT handle = nullptr;
    const MMRESULT result = midiOutOpen(&handle, *number, reinterpret_cast<DWORD_PTR>(done), 0, CALLBACK_EVENT);
    if (result == MMSYSERR_NOERROR && winmm::isDevice(handle, endpoint)) {
      open.push_back({endpoint, handle, done, std::make_unique<LongBuffer>(), {}});
      opened = true;
      return &open.back();
    }
    if (result == MMSYSERR_NOERROR) midiOutClose(handle);
    CloseHandle(done);
    if (result == MMSYSERR_ALLOCATED && winmm::deviceNumber(endpoint) == number) {
      reportBusy(endpoint);
      return nullptr;
    }
  }
  return nullptr;
}

bool isDone(MIDIHDR& header) { return (winmm::loadFlags(header) & MHDR_DONE) != 0; }

// Whether the driver handed the buffer back. A wait that ends other than by
// the event counts as waited through, so that a failing wait cannot spin.
bool awaitDone(const Output& output, MIDIHDR& header) {
  const auto stalled = static_cast<DWORD>(winmm::stallTime.load().count());
  DWORD waited = 0;
  bool reset = false;
  while (!isDone(header)) {
    if (waited >= 2 * stalled) return false;
    if (WaitForSingleObject(output.done, waitStep) != WAIT_OBJECT_0) waited += waitStep;
    if (!reset && waited >= stalled) {
      midiOutReset(output.handle);
      reset = true;
    }
  }
  return true;
}

// What WinMM answers for a handle whose device has gone.
bool isGone(MMRESULT result) { return result == MMSYSERR_NODRIVER || result == MMSYSERR_INVALHANDLE; }

// Whole messages go as short messages, packed as midiOutShortMsg takes them
// (status in the low byte); what the framer passes through goes as long ones.
struct DeviceSink final : midi::FramerSink {
  DeviceSink(MIDIEndpointRef endpoint, Output* output, bool& opened)
      : endpoint(endpoint), output(output), opened(opened) {}

  void message(std::span<const std::uint8_t> bytes) override {
    DWORD packed = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) packed |= static_cast<DWORD>(bytes[i]) << (8 * i);
    while (output != nullptr && isGone(midiOutShortMsg(output->handle, packed))) reopen();
  }

  void passThrough(std::span<const std::uint8_t> bytes) override {
    while (output != nullptr && isGone(sendLong(bytes))) reopen();
  }

  MMRESULT sendLong(std::span<const std::uint8_t> bytes) {
    MIDIHDR& header = output->buffer->header;
    std::memcpy(output->buffer->data, bytes.data(), bytes.size());
    header = {};
    header.lpData = output->buffer->data;
    header.dwBufferLength = header.dwBytesRecorded = static_cast<DWORD>(bytes.size());
    MMRESULT result = midiOutPrepareHeader(output->handle, &header, sizeof header);
    if (result != MMSYSERR_NOERROR) return result;
    result = midiOutLongMsg(output->handle, &header, sizeof header);
    if (result == MMSYSERR_NOERROR && !awaitDone(*output, header)) {
      retired.push_back(std::move(*output));
      open.erase(open.begin() + (output - open.data()));
      output = nullptr;
      return MMSYSERR_NOERROR;
    }
    midiOutUnprepareHeader(output->handle, &header, sizeof header);
    return result;
  }

  // A device unplugged and plugged in again keeps its endpoint but not its
  // handle: one more open finds it, if it is back.
  void reopen() {
    drop(output);
    output = nullptr;
    if (reopened) return;
    reopened = true;
    output = openOutput(endpoint, opened);
  }

  MIDIEndpointRef endpoint;
  Output* output;
  bool& opened;
  bool reopened = false;
};

}  // namespace

namespace winmm {

bool sendList(MIDIEndpointRef endpoint, const midi::PacketList* list) {
  std::lock_guard guard(lock);
  bool opened = false;
  Output* output = openOutput(endpoint, opened);
  if (output == nullptr) return false;
  DeviceSink sink(endpoint, output, opened);
  midi::Framer framer(sink, maxLongMessage);
  midi::layout::forEach(list, [&](std::uint64_t, std::span<const std::uint8_t> data) {
    for (const std::uint8_t byte : data) framer.put(byte);
  });
  framer.finish();
  if (sink.output != nullptr) sink.output->lastSend = Clock::now();
  return opened;
}

Clock::time_point closeIdle(Clock::time_point now) {
  std::lock_guard guard(lock);
  Clock::time_point next = Clock::time_point::max();
  std::erase_if(open, [&](const Output& output) {
    const Clock::time_point idleAt = output.lastSend + idleTime;
    if (idleAt <= now) {
      closeOutput(output);
      return true;
    }
    next = std::min(next, idleAt);
    return false;
  });
  return next;
}

void closeAll() {
  std::lock_guard guard(lock);
  for (const Output& output : open) closeOutput(output);
  open.clear();
}

}  // namespace winmm
