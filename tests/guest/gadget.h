// The guest's USB MIDI device: the sequencer port the USB audio driver made
// of it, and the gadget's own raw MIDI input, which gets what the host side
// sent over USB.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The sequencer port of the USB MIDI device (tests/guest/init names it).
inline const char* const usbPortName = "USB Gadget MIDI 1";

// The card the USB audio driver made of the device, or -1.
int usbCard();

// Reads the gadget's raw MIDI input from its making on. The gadget drops
// whatever its input buffer has no room for, so the buffer is made large.
class GadgetReader {
 public:
  GadgetReader();
  ~GadgetReader();
  GadgetReader(const GadgetReader&) = delete;
  GadgetReader& operator=(const GadgetReader&) = delete;

  bool opened() const { return input_ != nullptr; }
  std::vector<unsigned char> bytes();
  // Waits until `count` bytes arrived or nothing arrived for `quiet`.
  std::vector<unsigned char> waitForBytes(std::size_t count, std::chrono::milliseconds quiet);
  // When the latest byte arrived.
  std::chrono::steady_clock::time_point lastArrival();

 private:
  snd_rawmidi_t* input_ = nullptr;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::vector<unsigned char> bytes_;
  std::chrono::steady_clock::time_point lastArrival_{};
  std::thread thread_;
};
