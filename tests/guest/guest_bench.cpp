// Figures from inside the QEMU guest, on the real kernel sequencer, for
// 100,000 six-byte SysEx commands to one destination: the bridge against a
// bare alsa-lib loop (the direct floor), against a minimal relay that reads
// the same lines (the floor of any stdin bridge), interleaved, and against
// mido with the rtmidi backend; and the latency from writing a line to the
// receiver getting the event, the bridge against the relay; and, through a
// USB MIDI device, the time to its last byte and to exit beside amidi's.
// Prints figures; asserts nothing.
#include <alsa/asoundlib.h>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "gadget.h"
#include "receiver.h"
#include "midi/alsa/system.h"


namespace {

using Clock = std::chrono::steady_clock;
constexpr int messages = 100'000;
constexpr std::size_t messageBytes = 6;
unsigned char message[messageBytes] = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Up to the last event received, so that a sender that loses the end of
// its messages is not charged the wait for them.
double untilLastArrival(Receiver& sink, Clock::time_point start) {
  return std::chrono::duration<double>(sink.lastArrival() - start).count();
}

struct Run {
  double seconds;
  std::size_t lost;
  long peakKiB = 0;  // the reader's peak resident memory
};

Run measured(double seconds, std::size_t received) {
  const std::size_t sent = messages * messageBytes;
  return {seconds, sent - std::min(sent, received)};
}

void report(const char* what, Run run) {
  std::printf("BENCH %-28s %8.3f s  %9.0f messages/s  lost %zu of %zu bytes\n", what, run.seconds,
              messages / run.seconds, run.lost, messages * messageBytes);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string commands(const std::string& name, const std::string& payload, int count) {
  std::string input;
  for (int i = 0; i < count; ++i) input += name + "\t" + payload + "\n";
  return input;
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
Run floorLoop(bool paced) {
  Receiver sink(paced ? "Paced Sink" : "Floor Sink", "Sink In");
  FloorSender floor;
  snd_seq_connect_to(floor.seq, floor.port, sink.client(), 0);
  const auto start = Clock::now();
  int cellsFree = 0;
  for (int i = 0; i < messages; ++i) {
    while (paced && cellsFree < 2) {
      cellsFree = static_cast<int>(alsa::inputPool(floor.fd, sink.client()).free);
      if (cellsFree < 2) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    cellsFree -= 2;
    snd_seq_event_t event{};
    snd_seq_ev_set_sysex(&event, messageBytes, message);
    floor.send(event, sink.client());
  }
  const std::size_t received = sink.waitForBytes(messages * messageBytes, std::chrono::milliseconds(500)).size();
  return measured(untilLastArrival(sink, start), received);
}

// A program that reads commands on standard input and prints "ready" first:
// the bridge, or the relay given its one destination's address.
// VELLODAR_BENCH_BRIDGE names another build of the bridge, so that two
// builds are compared in one boot: copied in under a name of its own
// (tests/guest/run puts GUEST_EXTRA's files in /bin by name, the build's
// own vellodar after them), and set by a GUEST_SCRIPT that runs this.
std::string bridgePath() {
  const char* other = std::getenv("VELLODAR_BENCH_BRIDGE");
  return other != nullptr && *other != '\0' ? other : "/bin/vellodar";
}

std::vector<std::string> readerCommand(const std::string& program, int client) {
  if (program == "vellodar") return {bridgePath()};
  return {"/bin/relay", std::to_string(client) + ":0"};
}

Child startReader(const std::string& program, const Receiver& sink) {
  Child child = spawn(readerCommand(program, sink.client()));
  readLine(child);
  return child;
}

// Starts the reader on a file of `messages` six-byte SysEx commands to
// `name` (nothing when `name` is empty), its output discarded.
Child readFile(const std::string& program, int client, const std::string& name) {
  const char* path = "/tmp/bench_commands";
  if (FILE* file = std::fopen(path, "w")) {
    const std::string input = name.empty() ? "" : commands(name, "F0 7E 7F 06 01 F7", messages);
    std::fwrite(input.data(), 1, input.size(), file);
    std::fclose(file);
  }
  std::string command = "exec";
  for (const std::string& word : readerCommand(program, client)) command += " " + word;
  return spawn({"/bin/sh", "-c", command + " < " + path + " > /dev/null"});
}

// A live process's peak resident memory so far (VmHWM), which the kernel
// keeps apart from what its parent had before the exec.
long peakResidentKiB(pid_t pid) {
  FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return -1;
  long kiB = -1;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "VmHWM: %ld kB", &kiB) == 1) break;
  std::fclose(status);
  return kiB;
}

// The reader's peak memory once the receiver has every command, read while
// the reader still waits for more input on its pipe. Written flat out, the
// commands come faster than the receiver takes them, and the bridge holds
// what it has no room for; `inStep`, a hundred at a time, each hundred once
// the one before has arrived, the receiver keeps up.
long peakWhileReading(const std::string& program, bool inStep) {
  Receiver sink("Memory Sink", "Memory Sink In");
  Child reader = startReader(program, sink);
  const int batch = inStep ? 100 : messages;
  for (int sent = 0; sent < messages; sent += batch) {
    writeAll(reader, commands("Memory Sink", "F0 7E 7F 06 01 F7", batch));
    sink.waitForBytes((sent + batch) * messageBytes, std::chrono::milliseconds(2000));
  }
  const long peak = peakResidentKiB(reader.pid);
  finish(reader);
  return peak;
}

// The bridge or the relay, reading the commands from a file.
Run fromCommandFile(const std::string& program) {
  Receiver sink("Stdin Sink", "Stdin Sink In");
  const auto start = Clock::now();
  Child reader = readFile(program, sink.client(), "Stdin Sink");
  const std::size_t received = sink.waitForBytes(messages * messageBytes, std::chrono::milliseconds(500)).size();
  Run run = measured(untilLastArrival(sink, start), received);
  run.peakKiB = peakResidentKiB(reader.pid);
  finish(reader);
  return run;
}

// Start to exit, from a command file to Midi Through (client 14) with nobody
// subscribed: a kernel port that takes every event at once, so the time is
// the reader's own work. With no commands, it is what a run from a command
// file pays before its first line, which the direct loop, timed once it is
// set up, does not.
double toMidiThrough(const std::string& program, bool withCommands = true) {
  const auto start = Clock::now();
  Child reader = readFile(program, 14, withCommands ? "Midi Through Port-0" : "");
  finish(reader);
  return secondsSince(start);
}

// Seven interleaved rounds, so that the host's load weighs on each alike.
void throughput() {
  std::vector<double> direct, relay, bridge, againstDirect, againstRelay;
  std::size_t lost[3] = {};
  long bridgePeak = 0, relayPeak = 0;
  for (int round = 0; round < 7; ++round) {
    const Run d = floorLoop(true), r = fromCommandFile("relay"), b = fromCommandFile("vellodar");
    direct.push_back(d.seconds), relay.push_back(r.seconds), bridge.push_back(b.seconds);
    againstDirect.push_back(b.seconds / d.seconds), againstRelay.push_back(b.seconds / r.seconds);
    lost[0] += d.lost, lost[1] += r.lost, lost[2] += b.lost;
    bridgePeak = std::max(bridgePeak, b.peakKiB), relayPeak = std::max(relayPeak, r.peakKiB);
  }
  const double d = median(direct), r = median(relay), b = median(bridge);
  std::printf("BENCH medians of 7 interleaved runs, from start to the last event received (bytes lost over all 7)\n");
  std::printf("BENCH %-28s %8.3f s  lost %zu\n", "direct alsa-lib loop, paced", d, lost[0]);
  std::printf("BENCH %-28s %8.3f s  lost %zu\n", "relay, from a command file", r, lost[1]);
  std::printf("BENCH %-28s %8.3f s  lost %zu\n", "vellodar, from a command file", b, lost[2]);
  std::printf("BENCH ratios: vellodar/direct %.2f, vellodar/relay %.2f, relay/direct %.2f\n", b / d, b / r, r / d);
  // The host's load comes and goes over seconds: a round's runs, made one
  // after the other, share more of it than the medians above do.
  std::printf("BENCH medians of each round's own ratios: vellodar/direct %.2f, vellodar/relay %.2f\n",
              median(againstDirect), median(againstRelay));
  std::printf("BENCH peak resident memory, receiver keeping up, most of 7 runs: vellodar %.1f MiB, relay %.1f MiB\n",
              bridgePeak / 1024.0, relayPeak / 1024.0);
  std::vector<double> relayThrough, bridgeThrough;
  for (int round = 0; round < 7; ++round) {
    relayThrough.push_back(toMidiThrough("relay"));
    bridgeThrough.push_back(toMidiThrough("vellodar"));
  }
  const double rt = median(relayThrough), bt = median(bridgeThrough);
  std::printf("BENCH to Midi Through, nobody subscribed, start to exit: relay %.3f s, vellodar %.3f s, ratio %.2f\n", rt,
              bt, bt / rt);
  std::vector<double> relayStart, bridgeStart;
  for (int round = 0; round < 7; ++round) {
    relayStart.push_back(toMidiThrough("relay", false));
    bridgeStart.push_back(toMidiThrough("vellodar", false));
  }
  const double rs = median(relayStart), bs = median(bridgeStart);
  std::printf("BENCH start to exit with no input: relay %.3f s, vellodar %.3f s; without it, vellodar/direct %.2f, "
              "relay/direct %.2f\n",
              rs, bs, (b - bs) / d, (r - rs) / d);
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
  report("mido + rtmidi (python3)", measured(secondsSince(start), received));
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

struct Latency {
  std::vector<double> samples;  // microseconds
  std::vector<double> first;    // the first message of a fresh process
};

// One message every 2 ms, from a line written to its event read.
void sampleLatency(const std::string& program, int count, Latency& latency) {
  Receiver sink("Latency Sink", "Latency Sink In");
  Child reader = startReader(program, sink);
  for (int i = 0; i < count; ++i) {
    const std::size_t before = sink.byteCount();
    const auto start = Clock::now();
    writeAll(reader, "Latency Sink\t90 3C 64\n");
    sink.waitForBytes(before + 3, std::chrono::milliseconds(1000));
    (i == 0 ? latency.first : latency.samples).push_back(secondsSince(start) * 1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(2) - (Clock::now() - start));
  }
  finish(reader);
}

void latency() {
  Latency relay, bridge;
  for (int round = 0; round < 10; ++round) {
    sampleLatency("relay", 201, relay);
    sampleLatency("vellodar", 201, bridge);
  }
  auto percentile = [](std::vector<double> values, int p) {
    std::sort(values.begin(), values.end());
    return values[values.size() * p / 100];
  };
  for (const auto& [name, l] : {std::pair{"relay", &relay}, std::pair{"vellodar", &bridge}})
    std::printf("BENCH latency, line written to event received, %-8s median %.0f us, 99th percentile %.0f us, "
                "first message %.0f us (%zu samples, %zu firsts)\n",
                name, median(l->samples), percentile(l->samples, 99), median(l->first), l->samples.size(),
                l->first.size());
  std::printf("BENCH latency ratios, vellodar/relay: median %.2f, 99th percentile %.2f, first message %.2f\n",
              median(bridge.samples) / median(relay.samples),
              percentile(bridge.samples, 99) / percentile(relay.samples, 99), median(bridge.first) / median(relay.first));
}

// A kernel driver's port (here a virmidi port) has no input queue to watch:
// its raw side holds 4 KiB, and what does not fit is dropped without a word.
// amidi, stopped while the bridge sends, stands for a slow reader.
void slowRawReader() {
  Child dump = spawn({"/bin/amidi", "-p", "hw:0,1", "-d", "-t", "3"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(dump.pid, SIGSTOP);
  Child bridge = spawn({bridgePath()});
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

// Through the guest's USB MIDI device: from the start of the program to the
// last byte at the gadget, and to the program's exit.
struct UsbRun {
  double delivered;
  double exited;
  bool whole;  // every byte arrived, in order
};

UsbRun usbRun(const std::vector<std::string>& command, const std::string& input,
              const std::vector<unsigned char>& bytes) {
  GadgetReader gadget;
  const auto start = Clock::now();
  Child child = spawn(command);
  if (!input.empty()) writeAll(child, input);
  finish(child);
  const double exited = secondsSince(start);
  const bool whole = gadget.waitForBytes(bytes.size(), std::chrono::milliseconds(1000)) == bytes;
  return {std::chrono::duration<double>(gadget.lastArrival() - start).count(), exited, whole};
}

// The bridge beside amidi writing the same bytes into the device's raw MIDI
// port, which is the floor: a program that hands its bytes to the driver and
// leaves. Three interleaved rounds for each payload.
void usb() {
  const int card = usbCard();
  if (card < 0) {
    std::printf("BENCH USB: no port named %s\n", usbPortName);
    return;
  }
  const std::string device = "hw:" + std::to_string(card) + ",0";
  std::vector<unsigned char> sysexLong(100'003, 0x55), sysexShort(16'384, 0x2A), notes;
  for (auto* message : {&sysexLong, &sysexShort}) message->front() = 0xF0, message->back() = 0xF7;
  std::string noteCommands;
  for (int i = 0; i < 1000; ++i) {
    const std::vector<unsigned char> note{0x90, static_cast<unsigned char>(0x3C + i % 12), 0x64};
    notes.insert(notes.end(), note.begin(), note.end());
    noteCommands.append(usbPortName).append("\t").append(hex(note)).append("\n");
  }
  struct Payload {
    const char* what;
    const std::vector<unsigned char>* bytes;
    std::string commands;
  };
  const Payload payloads[] = {
      {"100,003-byte SysEx", &sysexLong, std::string(usbPortName) + "\t" + hex(sysexLong) + "\n"},
      {"16 KiB SysEx", &sysexShort, std::string(usbPortName) + "\t" + hex(sysexShort) + "\n"},
      {"1,000 notes", &notes, noteCommands},
  };
  std::printf("BENCH USB MIDI device (gadget on dummy_hcd), medians of 3 interleaved rounds, from the program's start\n");
  for (const Payload& payload : payloads) {
    const char* path = "/tmp/bench_usb.syx";
    if (FILE* file = std::fopen(path, "wb")) {
      std::fwrite(payload.bytes->data(), 1, payload.bytes->size(), file);
      std::fclose(file);
    }
    std::vector<double> amidiDelivered, amidiExited, bridgeDelivered, bridgeExited;
    int broken = 0;
    for (int round = 0; round < 3; ++round) {
      const UsbRun a = usbRun({"/bin/amidi", "-p", device, "-s", path}, "", *payload.bytes);
      const UsbRun b = usbRun({bridgePath()}, payload.commands, *payload.bytes);
      amidiDelivered.push_back(a.delivered), amidiExited.push_back(a.exited);
      bridgeDelivered.push_back(b.delivered), bridgeExited.push_back(b.exited);
      broken += (a.whole ? 0 : 1) + (b.whole ? 0 : 1);
    }
    const double ad = median(amidiDelivered), ae = median(amidiExited);
    const double bd = median(bridgeDelivered), be = median(bridgeExited);
    std::printf("BENCH   %-18s last byte: amidi %.3f s, vellodar %.3f s (%.2f); exit: amidi %.3f s, vellodar %.3f s "
                "(%.2f)%s\n",
                payload.what, ad, bd, bd / ad, ae, be, be / ae, broken > 0 ? "; some runs did not arrive whole" : "");
  }
}

}  // namespace

//   guest_bench              every figure
//   guest_bench throughput   only the interleaved runs from standard input
//   guest_bench latency      only the latency of the relay and the bridge
//   guest_bench usb          only the USB MIDI device, the bridge beside amidi
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only == "usb") {
    usb();
    return 0;
  }
  if (only == "latency") {
    latency();
    return 0;
  }
  std::printf("BENCH %d six-byte SysEx commands to one destination, in a QEMU (TCG) guest\n", messages);
  if (only == "throughput") {
    throughput();
    return 0;
  }
  if (only == "memory") {
    for (const bool inStep : {true, false}) {
      long bridgePeak = 0, relayPeak = 0;
      for (int round = 0; round < 3; ++round) {
        bridgePeak = std::max(bridgePeak, peakWhileReading("vellodar", inStep));
        relayPeak = std::max(relayPeak, peakWhileReading("relay", inStep));
      }
      std::printf("BENCH peak resident memory, commands %s, most of 3 runs: vellodar %.1f MiB, relay %.1f MiB\n",
                  inStep ? "in step with the receiver" : "written flat out", bridgePeak / 1024.0, relayPeak / 1024.0);
    }
    return 0;
  }
  report("alsa-lib loop, unpaced", floorLoop(false));
  throughput();
  mido();
  floorLatency();
  latency();
  slowRawReader();
  usb();
  return 0;
}
