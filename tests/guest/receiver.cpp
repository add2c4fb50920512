#include "receiver.h"

#include <poll.h>

#include <stdexcept>

Receiver::Receiver(const std::string& clientName, const std::string& portName,
                   std::chrono::microseconds delay, std::chrono::milliseconds startAfter, int poolCells)
    : delay_(delay), startAt_(std::chrono::steady_clock::now() + startAfter) {
  if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0)
    throw std::runtime_error("cannot open the sequencer");
  if (poolCells > 0) snd_seq_set_client_pool_input(seq_, static_cast<std::size_t>(poolCells));
  snd_seq_set_client_name(seq_, clientName.c_str());
  snd_seq_create_simple_port(seq_, portName.c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                             SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  client_ = snd_seq_client_id(seq_);
  snd_midi_event_new(16, &decoder_);
  snd_midi_event_no_status(decoder_, 1);
  thread_ = std::thread([this] { run(); });
}

Receiver::~Receiver() { stop(); }

void Receiver::stop() {
  if (!seq_) return;
  stopping_ = true;
  thread_.join();
  snd_seq_close(seq_);
  snd_midi_event_free(decoder_);
  seq_ = nullptr;
}

void Receiver::run() {
  pollfd fds[4];
  const int count = snd_seq_poll_descriptors(seq_, fds, 4, POLLIN);
  while (!stopping_ && std::chrono::steady_clock::now() < startAt_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  while (!stopping_) {
    if (poll(fds, count, 50) <= 0) continue;
    for (;;) {
      snd_seq_event_t* event;
      const int result = snd_seq_event_input(seq_, &event);
      if (result == -ENOSPC) {
        ++overruns_;
        continue;
      }
      if (result < 0) break;
      // Subscription notices from the system, not messages.
      if (event->source.client == SND_SEQ_CLIENT_SYSTEM) {
        if (event->type == SND_SEQ_EVENT_PORT_UNSUBSCRIBED) ++unsubscribed_;
        continue;
      }
      ReceivedEvent received{event->type, {}};
      if (event->type == SND_SEQ_EVENT_SYSEX) {
        auto* data = static_cast<unsigned char*>(event->data.ext.ptr);
        received.bytes.assign(data, data + event->data.ext.len);
      } else {
        unsigned char buffer[16];
        const long length = snd_midi_event_decode(decoder_, buffer, sizeof buffer, event);
        if (length > 0) received.bytes.assign(buffer, buffer + length);
      }
      bool reached;
      {
        std::lock_guard guard(mutex_);
        byteCount_ += received.bytes.size();
        events_.push_back(std::move(received));
        lastArrival_ = std::chrono::steady_clock::now();
        reached = byteCount_ >= wanted_;
      }
      // Waking a waiter for every event would cost the sender's CPU as much
      // as the events themselves; it is woken once its count is reached, and
      // looks in on its own otherwise.
      if (reached) arrived_.notify_all();
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    }
  }
}

std::vector<ReceivedEvent> Receiver::events() {
  std::lock_guard guard(mutex_);
  return events_;
}

std::vector<unsigned char> Receiver::bytes() {
  std::lock_guard guard(mutex_);
  std::vector<unsigned char> all;
  for (const auto& event : events_) all.insert(all.end(), event.bytes.begin(), event.bytes.end());
  return all;
}

std::size_t Receiver::byteCount() {
  std::lock_guard guard(mutex_);
  return byteCount_;
}

std::vector<unsigned char> Receiver::waitForBytes(std::size_t count, std::chrono::milliseconds quiet) {
  {
    std::unique_lock guard(mutex_);
    wanted_ = count;
    auto lastChange = std::chrono::steady_clock::now();
    for (std::size_t seen = byteCount_; byteCount_ < count;) {
      arrived_.wait_for(guard, std::min(quiet, std::chrono::milliseconds(10)), [&] { return byteCount_ >= count; });
      const auto now = std::chrono::steady_clock::now();
      if (byteCount_ != seen) seen = byteCount_, lastChange = now;
      else if (now - lastChange >= quiet) break;
    }
    wanted_ = SIZE_MAX;
  }
  return bytes();
}

std::chrono::steady_clock::time_point Receiver::lastArrival() {
  std::lock_guard guard(mutex_);
  return lastArrival_;
}
