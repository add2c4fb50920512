// A receiving sequencer client of the guest tests' own: a client with one
// port that other software may write to, which records what reaches it.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ReceivedEvent {
  int type;
  std::vector<unsigned char> bytes;  // the MIDI bytes the event stands for
};

class Receiver {
 public:
  // Opens a client named `clientName` with a port named `portName`. A
  // non-zero `delay` makes it a slow reader: it works through the events
  // alsa-lib's input buffer took from the kernel at one read (as many as its
  // default buffer holds), sleeping that long after each. It starts reading
  // `startAfter` from now. `poolCells`, when given, is its input pool's size.
  Receiver(const std::string& clientName, const std::string& portName,
           std::chrono::microseconds delay = {}, std::chrono::milliseconds startAfter = {}, int poolCells = 0);
  ~Receiver();
  void stop();

  int client() const { return client_; }
  std::vector<ReceivedEvent> events();
  std::vector<unsigned char> bytes();
  // Waits until `count` bytes arrived or nothing arrived for `quiet`.
  std::vector<unsigned char> waitForBytes(std::size_t count,
                                          std::chrono::milliseconds quiet = std::chrono::milliseconds(1500));
  int overruns() const { return overruns_; }
  // Notices from the kernel that a subscription to the port was undone.
  int unsubscribedNotices() const { return unsubscribed_; }
  std::size_t byteCount();
  // When the latest event arrived.
  std::chrono::steady_clock::time_point lastArrival();

 private:
  void run();
  snd_seq_t* seq_ = nullptr;
  snd_midi_event_t* decoder_ = nullptr;
  int client_ = -1;
  std::chrono::microseconds delay_;
  std::chrono::steady_clock::time_point startAt_;
  std::atomic<int> unsubscribed_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> overruns_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<ReceivedEvent> events_;
  std::size_t byteCount_ = 0;
  std::size_t wanted_ = SIZE_MAX;  // the count a waiter waits for
  std::chrono::steady_clock::time_point lastArrival_;
  std::thread thread_;
};
