// Figures from inside the QEMU guest, on the real kernel sequencer: the
// bridge against a bare alsa-lib loop (the floor) and against mido with the
// rtmidi backend, for 100,000 six-byte SysEx commands to one destination,
// and the latency from writing a line to the receiver getting the event.
// Prints figures; asserts nothing.
#include <alsa/asoundlib.h>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "receiver.h"

int inputCellsFree(int fd, int client);

namespace {

using Clock = std::chrono::steady_clock;
constexpr int messages = 100'000;
constexpr std::size_t messageBytes = 6;
unsigned char message[messageBytes] = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char* what, double seconds, std::size_t received) {
  const std::size_t sent = messages * messageBytes;
  std::printf("BENCH %-28s %8.3f s  %9.0f messages/s  lost %zu of %zu bytes\n", what, seconds,
              messages / seconds, sent - std::min(sent, received), sent);
}

// A bare alsa-lib client sending straight to one destination.
struct FloorSender {
  snd_seq_t* seq = nullptr;
  int port = -1;
  int fd = -1;

  FloorSender() {
    snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0);
    port = snd_seq_create_simple_port(seq, "Floor", SND_SEQ_PORT_CAP_READ, SND_SEQ_PORT_TYPE_APPLICATION);
    pollfd descriptor;
    snd_seq_poll_descriptors(seq, &descriptor, 1, POLLOUT);
    fd = descriptor.fd;
  }
  ~FloorSender() { snd_seq_close(seq); }

  void send(snd_seq_event_t event, int client) {
    snd_seq_ev_set_source(&event, port);
    snd_seq_ev_set_dest(&event, client, 0);
    snd_seq_ev_set_direct(&event);
    snd_seq_event_output_direct(seq, &event);
  }
};

// The same events the bridge sends, from a plain loop. Paced, it waits for
// the receiver's free input cells before each event, as a sender that loses
// nothing must: that is the floor.
void floorLoop(bool paced) {
  Receiver sink(paced ? "Paced Sink" : "Floor Sink", "Sink In");
  FloorSender floor;
  snd_seq_connect_to(floor.seq, floor.port, sink.client(), 0);
  const auto start = Clock::now();
  int cellsFree = 0;
  for (int i = 0; i < messages; ++i) {
    while (paced && cellsFree < 2) {
      cellsFree = inputCellsFree(floor.fd, sink.client());
      if (cellsFree < 2) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    cellsFree -= 2;
    snd_seq_event_t event{};
    snd_seq_ev_set_sysex(&event, messageBytes, message);
    floor.send(event, sink.client());
  }
  const std::size_t received = sink.waitForBytes(messages * messageBytes, std::chrono::milliseconds(500)).size();
  report(paced ? "alsa-lib loop, paced (floor)" : "alsa-lib loop, unpaced", secondsSince(start), received);
}

void bridge() {
  Receiver sink("Bridge Sink", "Bridge Sink In");
  Child bridge = spawn({"/bin/vellodar"});
  readLine(bridge);
  std::string input;
  for (int i = 0; i < messages; ++i) input += "Bridge Sink\tF0 7E 7F 06 01 F7\n";
  const auto start = Clock::now();
  std::thread writer([&] { writeAll(bridge, input); });
  const std::size_t received = sink.waitForBytes(messages * messageBytes, std::chrono::milliseconds(500)).size();
  report("vellodar", secondsSince(start), received);
  writer.join();
  finish(bridge);
}

void mido() {
  Receiver sink("Mido Sink", "Mido Sink In");
  const std::string script =
      "import mido, sys\n"
      "out = mido.open_output(next(n for n in mido.get_output_names() if n.startswith('Mido Sink')))\n"
      "message = mido.Message('sysex', data=[0x7E, 0x7F, 0x06, 0x01])\n"
      "print('go', flush=True)\n"
      "failed = 0\n"
      "for _ in range(" + std::to_string(messages) + "):\n"
      "    try:\n"
      "        out.send(message)\n"
      "    except Exception:\n"
      "        failed += 1\n"
      "print('failed', failed, flush=True)\n";
  Child python = spawn({"/usr/bin/python3", "-c", script});
  const std::string go = readLine(python, std::chrono::seconds(60));
  if (go != "go") {
    std::printf("BENCH mido: the script did not start (%s)\n", go.c_str());
    finish(python);
    return;
  }
  const auto start = Clock::now();
  const std::size_t received = sink.waitForBytes(messages * messageBytes, std::chrono::milliseconds(2000)).size();
  report("mido + rtmidi (python3)", secondsSince(start), received);
  std::printf("BENCH   mido: sends that raised an error: %s\n", readLine(python, std::chrono::seconds(60)).c_str());
  finish(python);
}

void floorLatency() {
  Receiver sink("Floor Latency Sink", "Floor Latency Sink In");
  FloorSender floor;
  std::vector<double> samples;
  for (int i = 0; i < 2000; ++i) {
    const std::size_t before = sink.byteCount();
    const auto start = Clock::now();
    snd_seq_event_t event{};
    snd_seq_ev_set_noteon(&event, 0, 60, 100);
    floor.send(event, sink.client());
    sink.waitForBytes(before + 3, std::chrono::milliseconds(1000));
    samples.push_back(secondsSince(start) * 1e6);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::sort(samples.begin(), samples.end());
  std::printf("BENCH latency, alsa-lib event to event received: median %.0f us, 99th percentile %.0f us\n",
              samples[samples.size() / 2], samples[samples.size() * 99 / 100]);
}

void latency() {
  Receiver sink("Latency Sink", "Latency Sink In");
  Child bridge = spawn({"/bin/vellodar"});
  readLine(bridge);
  std::vector<double> samples;
  for (int i = 0; i < 2000; ++i) {
    const std::size_t before = sink.byteCount();
    const auto start = Clock::now();
    writeAll(bridge, "Latency Sink\t90 3C 64\n");
    sink.waitForBytes(before + 3, std::chrono::milliseconds(1000));
    samples.push_back(secondsSince(start) * 1e6);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  finish(bridge);
  std::sort(samples.begin(), samples.end());
  std::printf("BENCH latency, line written to event received: median %.0f us, 99th percentile %.0f us (%zu samples)\n",
              samples[samples.size() / 2], samples[samples.size() * 99 / 100], samples.size());
}

// A kernel driver's port (here a virmidi port) has no input queue to watch:
// its raw side holds 4 KiB, and what does not fit is dropped without a word.
// amidi, stopped while the bridge sends, stands for a slow reader.
void slowRawReader() {
  Child dump = spawn({"/bin/amidi", "-p", "hw:0,1", "-d", "-t", "3"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(dump.pid, SIGSTOP);
  Child bridge = spawn({"/bin/vellodar"});
  readLine(bridge);
  std::vector<unsigned char> message(100'000, 0x55);
  message.front() = 0xF0;
  message.back() = 0xF7;
  writeAll(bridge, "VirMIDI 0-1\t" + hex(message) + "\n");
  finish(bridge);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(dump.pid, SIGCONT);
  const std::string dumped = finish(dump).rest;
  std::size_t digits = 0;
  for (char c : dumped) digits += std::isxdigit(static_cast<unsigned char>(c)) ? 1 : 0;
  std::printf("BENCH virmidi raw side read by a stopped amidi: %zu of %zu bytes arrived\n", digits / 2,
              message.size());
}

}  // namespace

int main() {
  std::printf("BENCH %d six-byte SysEx commands to one destination, in a QEMU (TCG) guest\n", messages);
  floorLoop(false);
  floorLoop(true);
  bridge();
  mido();
  floorLatency();
  latency();
  slowRawReader();
  return 0;
}
