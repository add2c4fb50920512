// Opening, sending to and closing WinMM output devices.
#include "midi/winmm/outputs.h"

#include <windows.h>
#include <mmsystem.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "midi/packet_list.h"
#include "midi/winmm/devices.h"
#include "midi/winmm/framing.h"

namespace {

struct Output {
  MIDIEndpointRef endpoint;
  HMIDIOUT handle;
  HANDLE done;  // signalled by the driver as it finishes with a buffer
  winmm::Clock::time_point lastSend;
};

// Guards `open`: the reader sends, the main loop closes.
std::mutex lock;
std::vector<Output> open;

// 256 bytes take 82 ms on a MIDI cable. A driver that holds a buffer for far
// longer has stalled, and midiOutReset makes it hand every buffer back.
constexpr DWORD waitStep = 100;
constexpr DWORD stalledAfter = 5000;

void reportBusy(MIDIEndpointRef endpoint) {
  std::fprintf(stderr, "vellodar: %s is in use by another program: message dropped\n",
               winmm::lastKnownName(endpoint).c_str());
}

void closeOutput(const Output& output) {
  midiOutClose(output.handle);
  CloseHandle(output.done);
}

// The number looked up may belong to another device by the time it is
// opened, if devices came and went in between: what was opened is checked,
// and the lookup made once more.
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
      open.push_back({endpoint, handle, done, {}});
      opened = true;
      return &open.back();
    }
    if (result == MMSYSERR_NOERROR) midiOutClose(handle);
    CloseHandle(done);
    if (result == MMSYSERR_ALLOCATED) {
      reportBusy(endpoint);
      return nullptr;
    }
  }
  return nullptr;
}

// The driver sets MHDR_DONE from its own thread.
bool isDone(MIDIHDR& header) {
  return (std::atomic_ref<DWORD>(header.dwFlags).load(std::memory_order_acquire) & MHDR_DONE) != 0;
}

void awaitDone(const Output& output, MIDIHDR& header) {
  DWORD waited = 0;
  while (!isDone(header)) {
    if (WaitForSingleObject(output.done, waitStep) != WAIT_TIMEOUT) continue;
    waited += waitStep;
    if (waited == stalledAfter) midiOutReset(output.handle);
  }
}

struct DeviceSink final : winmm::Sink {
  explicit DeviceSink(const Output& output) : output(output) {}

  void shortMessage(std::uint32_t packed) override { midiOutShortMsg(output.handle, packed); }

  void longMessage(std::span<const std::uint8_t> bytes) override {
    char buffer[winmm::maxLongMessage];
    std::memcpy(buffer, bytes.data(), bytes.size());
    MIDIHDR header{};
    header.lpData = buffer;
    header.dwBufferLength = header.dwBytesRecorded = static_cast<DWORD>(bytes.size());
    if (midiOutPrepareHeader(output.handle, &header, sizeof header) != MMSYSERR_NOERROR) return;
    if (midiOutLongMsg(output.handle, &header, sizeof header) == MMSYSERR_NOERROR) awaitDone(output, header);
    midiOutUnprepareHeader(output.handle, &header, sizeof header);
  }

  const Output& output;
};

}  // namespace

namespace winmm {

bool sendList(MIDIEndpointRef endpoint, const midi::PacketList* list, Clock::time_point now) {
  std::lock_guard guard(lock);
  bool opened = false;
  Output* output = openOutput(endpoint, opened);
  if (output == nullptr) return false;
  DeviceSink sink(*output);
  Framer framer(sink);
  midi::layout::forEach(list, [&](std::uint64_t, std::span<const std::uint8_t> data) {
    for (const std::uint8_t byte : data) framer.put(byte);
  });
  framer.finish();
  output->lastSend = now;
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

}  // namespace winmm
