// Runs inside the QEMU guest, against the real kernel sequencer: the real
// bridge executable, real receivers (aseqdump, amidi and a client of our own).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../alsa/virmidi_rules.h"
#include "child.h"
#include "gadget.h"
#include "receiver.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

const char* bridgePath = "/bin/vellodar";

std::string capture(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    pclose(pipe);
  }
  return output;
}

// Ends the bridge's input: it must say nothing more and exit with status 0.
void expectQuietExit(Child& bridge) {
  const Finished finished = finish(bridge);
  EXPECT_EQ(finished.rest, "");
  EXPECT_EQ(finished.status, 0);
}

Child startBridge() {
  Child bridge = spawn({bridgePath});
  const std::string first = readLine(bridge);
  if (first != "ready") ADD_FAILURE() << "the bridge's first line was \"" << first << "\"";
  return bridge;
}

Bytes sysex(std::size_t length) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>((i * 31 + i / 128) & 0x7F);
  if (length < 2) return bytes;
  bytes.front() = 0xF0;
  bytes.back() = 0xF7;
  return bytes;
}

std::string firstDifference(const Bytes& sent, const Bytes& received) {
  std::size_t i = 0;
  while (i < sent.size() && i < received.size() && sent[i] == received[i]) ++i;
  std::ostringstream text;
  text << "sent " << sent.size() << " bytes, received " << received.size() << "; first difference at byte " << i;
  return text.str();
}

// The bytes in `amidi -d` output, which runs a message's bytes together.
Bytes amidiBytes(const std::string& dump) {
  Bytes bytes;
  std::istringstream words(dump);
  for (std::string word; words >> word;) {
    if (word.size() % 2 != 0 || word.find_first_not_of("0123456789ABCDEF") != std::string::npos) continue;
    for (std::size_t i = 0; i < word.size(); i += 2)
      bytes.push_back(static_cast<unsigned char>(std::stoi(word.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Waits until the process has the device open, so nothing sent before is lost.
bool waitUntilOpen(pid_t pid, const std::string& device) {
  for (int tries = 0; tries < 500; ++tries) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder, std::filesystem::directory_options::skip_permission_denied)) {
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path(), error).string().find(device) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Reads the raw side of a virmidi port as a MIDI wire drains: `chunk` bytes
// every `interval`. With `stopAfterFirst` it reads once, then never again,
// keeping the port open.
class RawReader {
 public:
  RawReader(const std::string& device, std::size_t chunk, std::chrono::milliseconds interval,
            bool stopAfterFirst = false)
      : fd_(open(device.c_str(), O_RDONLY | O_NONBLOCK)) {
    thread_ = std::thread([=, this] {
      std::vector<unsigned char> buffer(chunk);
      while (!stopping_) {
        const ssize_t got = read(fd_, buffer.data(), buffer.size());
        if (got > 0) {
          std::lock_guard guard(mutex_);
          bytes_.insert(bytes_.end(), buffer.begin(), buffer.begin() + got);
          if (stopAfterFirst) return;
        }
        std::this_thread::sleep_for(interval);
      }
    });
  }
  ~RawReader() {
    stopping_ = true;
    thread_.join();
    close(fd_);
  }
  bool opened() const { return fd_ >= 0; }
  Bytes bytes() {
    std::lock_guard guard(mutex_);
    return bytes_;
  }
  // Waits until `count` bytes arrived or nothing arrived for `quiet`.
  Bytes waitForBytes(std::size_t count, std::chrono::milliseconds quiet) {
    waitForCount([this] { return bytes().size(); }, count, quiet, 10ms);
    return bytes();
  }

 private:
  int fd_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  Bytes bytes_;
  std::thread thread_;
};

// One field of an open raw MIDI device's /proc entry, or -1.
long rawField(const std::string& proc, const std::string& field) {
  const std::string text = capture("cat " + proc);
  const std::size_t at = text.find(field);
  return at == std::string::npos ? -1 : std::atol(text.c_str() + text.find(':', at) + 1);
}

// First, so that the wire has drained by the time the guest powers off. The
// host reads the guest's UART at about MIDI speed and checks that the wire
// carries F5 01 (the adaptor's part select) and then the message exactly.
TEST(Guest, NoByteLostThroughAHardwareDriverAtWireSpeed) {
  Child bridge = startBridge();
  const Bytes message = sysex(65'536);
  const auto start = std::chrono::steady_clock::now();
  writeAll(bridge, "Serial MIDI 1\t" + hex(message) + "\n");
  expectQuietExit(bridge);
  const char* proc = "/proc/asound/card1/midi0";
  while (rawField(proc, "Tx bytes") < static_cast<long>(message.size()) &&
         std::chrono::steady_clock::now() - start < 60s)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rawField(proc, "Tx bytes"), static_cast<long>(message.size()));
  EXPECT_EQ(capture("dmesg | grep -c 'output buffer overrun'"), "0\n");
  std::printf("VELLODAR-WIRE-SENT midi %zu 1\n", message.size());
}

TEST(Guest, NoByteLostToAVirtualRawPortReadAtWireSpeed) {
  RawReader wire("/dev/snd/midiC0D1", 32, 10ms);
  ASSERT_TRUE(wire.opened());
  Child bridge = startBridge();
  const Bytes message = sysex(65'536);
  writeAll(bridge, "VirMIDI 0-1\t" + hex(message) + "\n");
  const Bytes received = wire.waitForBytes(message.size(), 3s);
  EXPECT_TRUE(received == message) << firstDifference(message, received);
  EXPECT_EQ(rawField("/proc/asound/card0/midi1", "Overruns"), 0);
  expectQuietExit(bridge);
}

TEST(Guest, ARawPortNobodyDrainsStallsNoOne) {
  RawReader stuck("/dev/snd/midiC0D2", 3, 10ms, true);
  Receiver other("Raw Other", "Raw Other In");
  Child bridge = startBridge();
  writeAll(bridge, "VirMIDI 0-2\t90 3C 64\n");
  ASSERT_EQ(hex(stuck.waitForBytes(3, 5s)), "90 3C 64") << "the reader never started";
  const auto start = std::chrono::steady_clock::now();
  writeAll(bridge, "VirMIDI 0-2\t" + hex(sysex(65'536)) + "\nRaw Other\t90 3C 64\n");
  EXPECT_EQ(hex(other.waitForBytes(3, 10s)), "90 3C 64");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the bridge waited on a port nobody drains";
  // At the end of input the bridge holds the rest of the SysEx for the port
  // while it exists, until it has taken nothing for 30 s.
  const auto end = std::chrono::steady_clock::now();
  const Finished finished = finish(bridge);
  EXPECT_EQ(finished.status, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - end, 20s) << "the bridge gave up on the port before its patience ran out";
  EXPECT_LT(std::chrono::steady_clock::now() - end, 45s) << "the bridge waited on a port nobody drains past its patience";
}

TEST(Guest, NothingIsLostThroughMidiThroughToASlowReader) {
  Receiver slow("Through Sink", "Through Sink In", 100us);
  capture("aconnect 14:0 " + std::to_string(slow.client()) + ":0");
  Child bridge = startBridge();
  const Bytes message = sysex(262'144);
  writeAll(bridge, "Midi Through Port-0\t" + hex(message) + "\n");
  const Bytes received = slow.waitForBytes(message.size(), 3s);
  EXPECT_TRUE(received == message) << firstDifference(message, received);
  EXPECT_EQ(slow.overruns(), 0);
  expectQuietExit(bridge);
  capture("aconnect -d 14:0 " + std::to_string(slow.client()) + ":0");
}

TEST(Guest, BridgeIsReadyVisibleAndSilentThenExitsZero) {
  Receiver synth("Guest Synth", "Guest Synth In");
  Child bridge = startBridge();
  const std::string inputs = capture("aconnect -i");
  EXPECT_NE(inputs.find("'Vellodar'"), std::string::npos) << inputs;
  EXPECT_NE(inputs.find("'Vellodar SysEx "), std::string::npos) << inputs;  // aconnect pads port names
  const std::string outputs = capture("aconnect -o");
  EXPECT_EQ(outputs.find("Vellodar"), std::string::npos) << "the bridge offers a port to write to:\n" << outputs;
  writeAll(bridge, "Guest Synth\t90 3C 64\nGuest Synth\tF0 7E 7F 06 01 F7\n");
  const Bytes expected{0x90, 0x3C, 0x64, 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
  EXPECT_EQ(hex(synth.waitForBytes(expected.size())), hex(expected));
  expectQuietExit(bridge);
}

TEST(Guest, NamesResolveExactBeforeLooseIgnoringCase) {
  Receiver synthA("Synth A", "Synth A In");
  Receiver synth("Synth", "Synth In");
  Receiver watcher("Watcher", "Watcher In");
  ASSERT_EQ(std::system(("aconnect 14:0 " + std::to_string(watcher.client()) + ":0").c_str()), 0);
  Child bridge = startBridge();
  writeAll(bridge,
           "synth\t90 01 01\n"             // exact client name, though Synth A comes first
           "SYNTH A IN\t90 02 02\n"        // exact port name
           "synth a extra\t90 03 03\n"     // loose: the name contains "synth a"
           "Midi Through Port-0\t90 04 04\n"
           "midi through\t90 05 05\n"
           "Nope\t90 06 06\n");
  EXPECT_EQ(readLine(bridge), "missing: Nope");
  EXPECT_EQ(hex(synth.waitForBytes(3)), "90 01 01");
  EXPECT_EQ(hex(synthA.waitForBytes(6)), "90 02 02 90 03 03");
  EXPECT_EQ(hex(watcher.waitForBytes(6)), "90 04 04 90 05 05");
  expectQuietExit(bridge);
}

TEST(Guest, SysExArrivesByteExactInEventsOfAtMost256Bytes) {
  Receiver receiver("SysEx Sink", "SysEx Sink In");
  Child bridge = startBridge();
  std::size_t expectedTotal = 0;
  Bytes all;
  for (std::size_t length : {6u, 600u, 100'000u, 1'048'576u}) {
    const Bytes message = sysex(length);
    all.insert(all.end(), message.begin(), message.end());
    expectedTotal += length;
    writeAll(bridge, "SysEx Sink\t" + hex(message) + "\n");
    const Bytes received = receiver.waitForBytes(expectedTotal, 5s);
    ASSERT_TRUE(received == all) << length << "-byte SysEx: " << firstDifference(all, received);
  }
  for (const ReceivedEvent& event : receiver.events()) {
    ASSERT_EQ(event.type, SND_SEQ_EVENT_SYSEX);
    ASSERT_LE(event.bytes.size(), 256u);
  }
  EXPECT_EQ(receiver.overruns(), 0);
  EXPECT_EQ(finish(bridge).status, 0);
}

TEST(Guest, MessagesArriveAsTheirOwnEventTypes) {
  Receiver receiver("Typed Sink", "Typed Sink In");
  Child bridge = startBridge();
  writeAll(bridge,
           "Typed Sink\t90 3C 64 3E 64 80 3C 00 B0 07 7F C0 05 E0 00 40 F8 F2 10 20 F6\n"
           "Typed Sink\t3C 64\n"        // data bytes with no status
           "Typed Sink\tF0 01 02\n"     // SysEx left open at the end of the command
           "Typed Sink\t03 F7\n");      // and closed by the next
  const Bytes received = receiver.waitForBytes(29);
  EXPECT_EQ(hex(received), "90 3C 64 90 3E 64 80 3C 00 B0 07 7F C0 05 E0 00 40 F8 F2 10 20 F6 3C 64 F0 01 02 03 F7");
  std::vector<int> types;
  for (const ReceivedEvent& event : receiver.events()) types.push_back(event.type);
  const std::vector<int> expected{SND_SEQ_EVENT_NOTEON,     SND_SEQ_EVENT_NOTEON,    SND_SEQ_EVENT_NOTEOFF,
                                  SND_SEQ_EVENT_CONTROLLER, SND_SEQ_EVENT_PGMCHANGE, SND_SEQ_EVENT_PITCHBEND,
                                  SND_SEQ_EVENT_CLOCK,      SND_SEQ_EVENT_SONGPOS,   SND_SEQ_EVENT_TUNE_REQUEST,
                                  SND_SEQ_EVENT_SYSEX,      SND_SEQ_EVENT_SYSEX,     SND_SEQ_EVENT_SYSEX};
  EXPECT_EQ(types, expected);
  EXPECT_EQ(finish(bridge).status, 0);
}

TEST(Guest, AseqdumpGetsEventsAddressedToItAndNoOneElseDoes) {
  Child dump = spawnOnTerminal({"/bin/aseqdump"});
  EXPECT_NE(readLine(dump).find("Waiting for data"), std::string::npos);
  readLine(dump);  // the column headings
  Receiver listener("Listener", "Listener In");
  Child bridge = startBridge();
  ASSERT_EQ(std::system(("aconnect Vellodar:0 " + std::to_string(listener.client()) + ":0").c_str()), 0);
  writeAll(bridge, "aseqdump\t90 3C 64\n");
  std::string line = readLine(dump);
  if (line.find("Port subscribed") != std::string::npos) line = readLine(dump);  // the bridge connecting
  EXPECT_NE(line.find("Note on"), std::string::npos) << line;
  EXPECT_NE(line.find("note 60, velocity 100"), std::string::npos) << line;
  EXPECT_EQ(hex(listener.waitForBytes(1, 500ms)), "") << "a subscriber got what was meant for another";
  stopChild(dump);
  EXPECT_EQ(finish(bridge).status, 0);
}

TEST(Guest, VirmidiRawSidePutsOutTheSameBytes) {
  Child dump = spawn({"/bin/amidi", "-p", "hw:0,0", "-d", "-t", "2"});
  ASSERT_TRUE(waitUntilOpen(dump.pid, "midiC0D0")) << "amidi never opened hw:0,0";
  Child bridge = startBridge();
  const Bytes message = sysex(600);
  writeAll(bridge, "VirMIDI 0-0\t" + hex(message) + "\nVirMIDI 0-0\t90 3C 64\n");
  EXPECT_EQ(finish(bridge).status, 0);
  const Finished dumped = finish(dump);
  const Bytes received = amidiBytes(dumped.rest);
  Bytes expected = message;
  expected.insert(expected.end(), {0x90, 0x3C, 0x64});
  EXPECT_TRUE(received == expected) << firstDifference(expected, received) << "\n" << dumped.rest.substr(0, 300);
}

TEST(Guest, DestinationsComeAndGo) {
  Child bridge = startBridge();
  auto late = std::make_unique<Receiver>("Late Synth", "Late Synth In");
  writeAll(bridge, "Late Synth\t90 01 01\n");
  EXPECT_EQ(hex(late->waitForBytes(3)), "90 01 01");
  late.reset();
  // The departure reaches the bridge as an announcement that its main loop
  // handles in its own time; until then the cached answer stands. Ask again
  // until it is gone.
  std::string answer;
  for (int tries = 0; tries < 25 && answer != "missing: Late Synth"; ++tries) {
    writeAll(bridge, "Late Synth\t90 02 02\n");
    answer = readLine(bridge, 200ms);
  }
  EXPECT_EQ(answer, "missing: Late Synth");
  late = std::make_unique<Receiver>("Late Synth", "Late Synth In");
  writeAll(bridge, "Late Synth\t90 03 03\n");
  EXPECT_EQ(hex(late->waitForBytes(3)), "90 03 03");
  expectQuietExit(bridge);
}

TEST(Guest, AReceiverThatNeverReadsStallsNoOne) {
  snd_seq_t* deaf;
  ASSERT_EQ(snd_seq_open(&deaf, "default", SND_SEQ_OPEN_INPUT, 0), 0);
  snd_seq_set_client_name(deaf, "Deaf");
  snd_seq_create_simple_port(deaf, "Deaf In", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                             SND_SEQ_PORT_TYPE_APPLICATION);
  Receiver other("Other", "Other In");
  Child bridge = startBridge();
  const auto start = std::chrono::steady_clock::now();
  writeAll(bridge, "Deaf\t" + hex(sysex(100'000)) + "\nOther\t90 3C 64\n");
  EXPECT_EQ(hex(other.waitForBytes(3, 10s)), "90 3C 64");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the bridge waited on a receiver that never reads";
  // What is held for it goes with it: the bridge then exits at once.
  snd_seq_close(deaf);
  const auto end = std::chrono::steady_clock::now();
  expectQuietExit(bridge);
  EXPECT_LT(std::chrono::steady_clock::now() - end, 5s) << "the bridge waited at exit on a receiver that had gone";
}

// What `aconnect -o` lists as destinations, outside the system client, as
// "port name<TAB>client name" lines in its order (client, then port).
std::string aconnectDestinations() {
  std::istringstream lines(capture("aconnect -o"));
  std::string listing, clientName;
  bool system = false;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t open = line.find('\''), close = line.find('\'', open + 1);
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = line.substr(open + 1, close - open - 1);
    if (line.rfind("client ", 0) == 0) {
      clientName = name;
      system = line.rfind("client 0:", 0) == 0;
    } else if (!system) {
      name.erase(name.find_last_not_of(' ') + 1);  // aconnect pads port names
      listing += name + "\t" + clientName + "\n";
    }
  }
  return listing;
}

TEST(Guest, ListShowsDestinationsByPortAndClientNameInScanOrder) {
  Receiver first("List First", "First In");
  Receiver second("List Second", "Second In");
  Child lister = spawn({bridgePath, "--list"});
  const Finished listed = finish(lister);
  EXPECT_EQ(listed.status, 0);
  const std::string& listing = listed.rest;
  EXPECT_EQ(listing, aconnectDestinations());
  const std::size_t through = listing.find("Midi Through Port-0\tMidi Through\n");
  const std::size_t firstAt = listing.find("First In\tList First\n");
  const std::size_t secondAt = listing.find("Second In\tList Second\n");
  EXPECT_NE(through, std::string::npos) << listing;
  EXPECT_LT(through, firstAt) << listing;
  EXPECT_LT(firstAt, secondAt) << listing;
  EXPECT_NE(secondAt, std::string::npos) << listing;
  EXPECT_EQ(listing.find("Vellodar"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("Timer"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("Announce"), std::string::npos) << listing;

  // A name as listed finds its destination.
  Child bridge = startBridge();
  writeAll(bridge, "Second In\t90 3C 64\nList First\t80 3C 00\n");
  EXPECT_EQ(hex(second.waitForBytes(3)), "90 3C 64");
  EXPECT_EQ(hex(first.waitForBytes(3)), "80 3C 00");
  expectQuietExit(bridge);
}

TEST(Guest, NothingIsLostToAReceiverThatReads) {
  Receiver receiver("Loss Sink", "Loss Sink In");
  Child bridge = startBridge();
  const Bytes big = sysex(1'048'576);
  writeAll(bridge, "Loss Sink\t" + hex(big) + "\n");
  const std::size_t sysexLost = big.size() - std::min(big.size(), receiver.waitForBytes(big.size(), 5s).size());
  const std::size_t before = receiver.bytes().size();
  std::string burst;
  for (int i = 0; i < 100'000; ++i) burst += "Loss Sink\t90 3C 64\n";
  writeAll(bridge, burst);
  const std::size_t burstLost = 300'000 - (receiver.waitForBytes(before + 300'000, 5s).size() - before);
  std::printf("LOSS 1 MiB SysEx: %zu bytes lost; 100,000 three-byte messages: %zu bytes lost; overruns %d\n",
              sysexLost, burstLost, receiver.overruns());
  EXPECT_EQ(sysexLost, 0u);
  EXPECT_EQ(burstLost, 0u);
  EXPECT_EQ(finish(bridge).status, 0);
}

// Clients come and go while the host ends the bridge's input, so that the
// bridge exits while its main loop handles their departures. Run with the
// bridge built under AddressSanitizer, a use after free at exit shows as a
// report on standard error and a failing status.
TEST(Guest, ExitIsCleanWhileClientsComeAndGo) {
  const std::string errorsPath = "/tmp/bridge-errors";
  for (int round = 0; round < 50 && !testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Destinations the bridge has sent to, and so holds connections to.
    std::vector<std::unique_ptr<Receiver>> targets;
    std::string commands;
    for (int k = 0; k < 6; ++k) {
      const std::string name = "Exit Target " + std::to_string(k);
      targets.push_back(std::make_unique<Receiver>(name, name + " In"));
      commands += name + "\t90 3C 64\n";
    }
    Child bridge = spawn({"/bin/sh", "-c", "exec " + std::string(bridgePath) + " 2>" + errorsPath});
    ASSERT_EQ(readLine(bridge), "ready");
    writeAll(bridge, commands);
    for (const auto& target : targets) ASSERT_EQ(target->waitForBytes(3).size(), 3u);
    std::atomic<bool> stop = false;
    std::thread churn([&] {
      for (std::size_t i = 0; !stop; ++i) {
        if (i < targets.size()) targets[i].reset();
        snd_seq_t* passing;
        if (snd_seq_open(&passing, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) continue;
        snd_seq_set_client_name(passing, "Exit Passer");
        snd_seq_create_simple_port(passing, "Exit Passer In", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                   SND_SEQ_PORT_TYPE_APPLICATION);
        snd_seq_close(passing);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
    const Finished finished = finish(bridge);
    stop = true;
    churn.join();
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.rest, "");
    EXPECT_EQ(capture("cat " + errorsPath), "") << "the bridge's standard error";
  }
}

// The address of the port named `portName`, as `seq` finds it.
std::optional<snd_seq_addr_t> findPort(snd_seq_t* seq, const std::string& portName) {
  snd_seq_client_info_t* client;
  snd_seq_port_info_t* port;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&port);
  snd_seq_client_info_set_client(client, -1);
  while (snd_seq_query_next_client(seq, client) >= 0) {
    snd_seq_port_info_set_client(port, snd_seq_client_info_get_client(client));
    snd_seq_port_info_set_port(port, -1);
    while (snd_seq_query_next_port(seq, port) >= 0)
      if (portName == snd_seq_port_info_get_name(port)) return *snd_seq_port_info_get_addr(port);
  }
  return std::nullopt;
}

// A program other than the bridge (a patchbay, `aconnect -d`) undoes every
// subscription from the bridge's client to the port named `portName`, as a
// third client of the test's own. Returns how many it undid.
int disconnectBridgeFrom(const std::string& portName) {
  snd_seq_t* patchbay;
  if (snd_seq_open(&patchbay, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) return -1;
  snd_seq_set_client_name(patchbay, "Patchbay");
  snd_seq_client_info_t* client;
  snd_seq_client_info_alloca(&client);
  const std::optional<snd_seq_addr_t> destination = findPort(patchbay, portName);
  std::vector<snd_seq_addr_t> bridgePorts;
  if (destination) {
    snd_seq_query_subscribe_t* query;
    snd_seq_query_subscribe_alloca(&query);
    snd_seq_query_subscribe_set_root(query, &*destination);
    snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_WRITE);
    snd_seq_query_subscribe_set_index(query, 0);
    while (snd_seq_query_port_subscribers(patchbay, query) >= 0) {
      const snd_seq_addr_t sender = *snd_seq_query_subscribe_get_addr(query);
      if (snd_seq_get_any_client_info(patchbay, sender.client, client) >= 0 &&
          std::string(snd_seq_client_info_get_name(client)) == "Vellodar")
        bridgePorts.push_back(sender);
      snd_seq_query_subscribe_set_index(query, snd_seq_query_subscribe_get_index(query) + 1);
    }
  }
  int undone = 0;
  for (const snd_seq_addr_t& sender : bridgePorts) {
    snd_seq_port_subscribe_t* subscription;
    snd_seq_port_subscribe_alloca(&subscription);
    snd_seq_port_subscribe_set_sender(subscription, &sender);
    snd_seq_port_subscribe_set_dest(subscription, &*destination);
    if (snd_seq_unsubscribe_port(patchbay, subscription) == 0) ++undone;
  }
  snd_seq_close(patchbay);
  return undone;
}

// A person at a patchbay takes longer than this between disconnecting and
// the next message; the bridge hears of it only through an announcement.
constexpr auto patchbayPause = 300ms;

// A virtual raw MIDI port ignores every event, without a word, while nobody
// is subscribed to it: the bridge must subscribe again. A message written
// before the bridge hears of the undone subscription arrives too, through
// the bridge's hidden port's own, which no other program may undo.
TEST(Guest, AVirtualRawPortGetsMessagesAfterAnotherProgramDisconnectsTheBridge) {
  RawReader raw("/dev/snd/midiC0D3", 32, 10ms);
  ASSERT_TRUE(raw.opened());
  Child bridge = startBridge();
  writeAll(bridge, "VirMIDI 0-3\t90 3C 64\n");
  ASSERT_EQ(hex(raw.waitForBytes(3, 5s)), "90 3C 64");
  ::kill(bridge.pid, SIGSTOP);
  const int undone = disconnectBridgeFrom("VirMIDI 0-3");
  writeAll(bridge, "VirMIDI 0-3\t90 3E 64\n");
  ::kill(bridge.pid, SIGCONT);
  ASSERT_EQ(undone, 1) << "the bridge's output port was not subscribed to the port";
  EXPECT_EQ(hex(raw.waitForBytes(5, 3s)), "90 3C 64 3E 64");
  std::this_thread::sleep_for(patchbayPause);
  // A status of its own: the kernel writes a repeated one as running status.
  writeAll(bridge, "VirMIDI 0-3\t80 3C 00\n");
  EXPECT_EQ(hex(raw.waitForBytes(8, 3s)), "90 3C 64 3E 64 80 3C 00");
  expectQuietExit(bridge);
}

// A sending program of the test's own: a client with a port others may
// subscribe to, sending MIDI bytes as the events alsa-lib's encoder makes of
// them, straight to a port, subscribed to it or not.
class Sender {
 public:
  explicit Sender(const std::string& name) {
    if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) return;
    snd_seq_set_client_name(seq_, name.c_str());
    port_ = snd_seq_create_simple_port(seq_, (name + " Out").c_str(), SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                       SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    snd_midi_event_new(256, &encoder_);
  }
  Sender(const Sender&) = delete;
  ~Sender() {
    if (encoder_) snd_midi_event_free(encoder_);
    if (seq_) snd_seq_close(seq_);
  }
  snd_seq_t* seq() { return seq_; }
  bool subscribe(snd_seq_addr_t to) { return snd_seq_connect_to(seq_, port_, to.client, to.port) == 0; }
  bool unsubscribe(snd_seq_addr_t to) { return snd_seq_disconnect_to(seq_, port_, to.client, to.port) == 0; }
  // Every event the bytes make, in order; false if one was refused.
  bool send(snd_seq_addr_t to, const Bytes& bytes) {
    snd_midi_event_reset_encode(encoder_);
    for (std::size_t at = 0; at < bytes.size();) {
      snd_seq_event_t event;
      snd_seq_ev_clear(&event);
      const long used = snd_midi_event_encode(encoder_, bytes.data() + at, static_cast<long>(bytes.size() - at), &event);
      if (used <= 0) return false;
      at += static_cast<std::size_t>(used);
      if (event.type == SND_SEQ_EVENT_NONE) continue;
      snd_seq_ev_set_source(&event, port_);
      snd_seq_ev_set_dest(&event, to.client, to.port);
      snd_seq_ev_set_direct(&event);
      if (snd_seq_event_output_direct(seq_, &event) < 0) return false;
    }
    return true;
  }

 private:
  snd_seq_t* seq_ = nullptr;
  snd_midi_event_t* encoder_ = nullptr;
  int port_ = -1;
};

// What the model of the sequencer (tests/alsa/fake.cpp) takes from the
// kernel about a virtual raw MIDI port, checked on this kernel: the steps in
// alsa/virmidi_rules.h, which the model is run through too.
TEST(Guest, AVirtualRawPortFollowsTheRulesTheModelKeeps) {
  Sender senders[] = {Sender("Rule Sender A"), Sender("Rule Sender B")};
  ASSERT_TRUE(senders[0].seq() && senders[1].seq());
  const std::optional<snd_seq_addr_t> found = findPort(senders[0].seq(), "VirMIDI 0-3");
  ASSERT_TRUE(found) << "no VirMIDI 0-3";
  const snd_seq_addr_t port = *found;
  std::unique_ptr<RawReader> raw;
  auto open = [&raw] {
    raw = std::make_unique<RawReader>("/dev/snd/midiC0D3", 32, 10ms);
    std::this_thread::sleep_for(100ms);  // reading, so that its side takes bytes
    return raw->opened();
  };
  ASSERT_TRUE(open());
  std::size_t seen = 0;
  for (const virmidiRules::Step& step : virmidiRules::steps) {
    Sender& sender = senders[step.sender];
    bool done = false;
    switch (step.action) {
      case virmidiRules::Step::send: done = sender.send(port, step.bytes); break;
      case virmidiRules::Step::subscribe: done = sender.subscribe(port); break;
      case virmidiRules::Step::unsubscribe: done = sender.unsubscribe(port); break;
      case virmidiRules::Step::reopen:
        done = open();
        seen = 0;
        break;
    }
    ASSERT_TRUE(done) << step.what << ": refused";
    // Nothing due: waits for a byte that must not come.
    const std::size_t due = (std::string(step.wire).size() + 1) / 3;
    const Bytes all = raw->waitForBytes(seen + std::max<std::size_t>(due, 1), 300ms);
    EXPECT_EQ(hex(Bytes(all.begin() + static_cast<long>(std::min(seen, all.size())), all.end())), step.wire)
        << step.what;
    seen = all.size();
  }
}

// The serial MIDI driver closes its UART when its last subscriber leaves and
// refuses every event after that. The host checks that both messages
// reached the wire, each after the part select or right after the one
// before.
TEST(Guest, AHardwarePortGetsMessagesAfterAnotherProgramDisconnectsTheBridge) {
  const char* proc = "/proc/asound/card1/midi0";
  const long sentBefore = rawField(proc, "Tx bytes");
  Child bridge = startBridge();
  const Bytes first = sysex(100), second = sysex(200);
  writeAll(bridge, "Serial MIDI 1\t" + hex(first) + "\n");
  // The count changes once the driver is open, that is once the bridge has
  // subscribed; the driver puts out what it holds before it closes.
  const auto start = std::chrono::steady_clock::now();
  while (rawField(proc, "Tx bytes") == sentBefore && std::chrono::steady_clock::now() - start < 10s)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(disconnectBridgeFrom("Serial MIDI 1"), 1) << "the bridge was not subscribed to the port";
  std::this_thread::sleep_for(patchbayPause);
  writeAll(bridge, "Serial MIDI 1\t" + hex(second) + "\n");
  expectQuietExit(bridge);
  std::printf("VELLODAR-WIRE-SENT midi %zu 1\n", first.size());
  std::printf("VELLODAR-WIRE-SENT midi %zu 1\n", second.size());
}

// A destination refuses an event, and events to others queued behind it
// must go on, all of them and in order. A user client that is gone, or that
// filters out the event's type, is refused by the kernel; the events behind
// go to a program and through Midi Through, whose receivers' room the bridge
// looks at only now and then.
TEST(Guest, ARefusedEventCostsNoEventQueuedBehindIt) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "the destination gone while its name was known" : "an event type the destination filters out");
    Receiver watcher("Refusal Watcher", "Refusal Watcher In");
    ASSERT_EQ(std::system(("aconnect 14:0 " + std::to_string(watcher.client()) + ":0").c_str()), 0);
    Receiver other("Refusal Other", "Refusal Other In");
    std::unique_ptr<Receiver> vanishing;
    snd_seq_t* picky = nullptr;
    if (gone) {
      vanishing = std::make_unique<Receiver>("Refusing", "Refusing In");
    } else {
      // Takes SysEx only, and never reads: the bridge's first messages fit.
      ASSERT_EQ(snd_seq_open(&picky, "default", SND_SEQ_OPEN_INPUT, 0), 0);
      snd_seq_set_client_name(picky, "Refusing");
      snd_seq_set_client_event_filter(picky, SND_SEQ_EVENT_SYSEX);
      snd_seq_create_simple_port(picky, "Refusing In", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                 SND_SEQ_PORT_TYPE_APPLICATION);
    }
    Child bridge = startBridge();
    // Twice, so that the bridge has subscribed, heard its subscriptions
    // announced and looked at each receiver's room again before the refusal.
    const std::string warmUp = "Refusing\tF0 01 F7\nMidi Through Port-0\t90 00 00\nRefusal Other\t90 00 00\n";
    for (std::size_t round = 1; round <= 2; ++round) {
      writeAll(bridge, warmUp);
      ASSERT_EQ(watcher.waitForBytes(3 * round, 3s).size(), 3 * round);
      ASSERT_EQ(other.waitForBytes(3 * round, 3s).size(), 3 * round);
      std::this_thread::sleep_for(patchbayPause);
    }
    if (gone) vanishing.reset();
    writeAll(bridge,
             "Refusing\t90 01 01\n"
             "Midi Through Port-0\t90 02 02\n"
             "Refusal Other\t90 03 03\n"
             "Midi Through Port-0\t90 04 04\n"
             "Refusal Other\t90 05 05\n");
    const Bytes watched = watcher.waitForBytes(12, 3s), got = other.waitForBytes(12, 3s);
    EXPECT_EQ(hex(Bytes(watched.begin() + std::min<std::size_t>(6, watched.size()), watched.end())),
              "90 02 02 90 04 04");
    EXPECT_EQ(hex(Bytes(got.begin() + std::min<std::size_t>(6, got.size()), got.end())), "90 03 03 90 05 05");
    const Finished finished = finish(bridge);
    EXPECT_EQ(finished.status, 0);
    // The bridge may have heard of the departure before it read the command.
    const bool heardFirst = gone && finished.rest == "missing: Refusing\n";
    EXPECT_TRUE(heardFirst || finished.rest.empty()) << finished.rest;
    if (picky) snd_seq_close(picky);
  }
}

// A librarian files each patch it receives: with the kernel's default pool
// (200 cells, 18 patches of 256 bytes) and alsa-lib's default input buffer,
// which takes the kernel's queue in bulk at one read, busy for two seconds
// and then taking two patches a second. It gets all forty, none lost to an
// overflowed queue, and a note to another program, written after them,
// arrives at once rather than after the librarian's patches.
TEST(Guest, ALibrarianGetsEveryPatchAndANoteToAnotherProgramGoesAtOnce) {
  Receiver librarian("Librarian", "Librarian In", 500ms, 2s);
  Receiver synth("Synth", "Synth In");
  Child bridge = startBridge();
  std::string input;
  Bytes expected;
  for (int i = 0; i < 40; ++i) {
    Bytes patch = sysex(256);
    patch[1] = static_cast<unsigned char>(i);
    input += "Librarian\t" + hex(patch) + "\n";
    expected.insert(expected.end(), patch.begin(), patch.end());
  }
  writeAll(bridge, input);
  const auto noteWritten = std::chrono::steady_clock::now();
  writeAll(bridge, "Synth\t90 3C 64\n");
  EXPECT_EQ(hex(synth.waitForBytes(3, 5s)), "90 3C 64");
  EXPECT_LT(synth.lastArrival() - noteWritten, 500ms) << "the note waited behind the librarian's patches";
  const Bytes got = librarian.waitForBytes(expected.size(), 5s);
  EXPECT_TRUE(got == expected) << firstDifference(expected, got);
  EXPECT_EQ(librarian.overruns(), 0) << "the librarian's queue overflowed";
  expectQuietExit(bridge);
}

// When a subscription ends (the bridge exits, or undoes it), the kernel puts
// a notice of it in the receiver's queue, one cell of its pool: a pool filled
// to its last cell overflows then, and the receiver loses all it held. So the
// bridge leaves that cell. First the kernel's side, with a sender of the
// test's own; then the bridge, exiting while a receiver that has not read yet
// holds as much of its events as it was given room for.
TEST(Guest, TheNoticeOfAnEndedSubscriptionFindsACellInThePool) {
  {
    Receiver full("Full", "Full In", {}, 2s, 10);
    snd_seq_t* sender;
    ASSERT_EQ(snd_seq_open(&sender, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK), 0);
    const int port = snd_seq_create_simple_port(sender, "Sender", SND_SEQ_PORT_CAP_READ, SND_SEQ_PORT_TYPE_APPLICATION);
    ASSERT_EQ(snd_seq_connect_to(sender, port, full.client(), 0), 0);
    // The notice of the subscription took one cell; notes fill the rest.
    int written = 0;
    for (int note = 0; note < 20; ++note) {
      snd_seq_event_t event{};
      snd_seq_ev_set_noteon(&event, 0, 60, 100);
      snd_seq_ev_set_source(&event, port);
      snd_seq_ev_set_dest(&event, full.client(), 0);
      snd_seq_ev_set_direct(&event);
      if (snd_seq_event_output_direct(sender, &event) < 0) break;
      ++written;
    }
    ASSERT_GT(written, 0);
    ASSERT_LT(written, 20) << "the pool took more than its cells";
    snd_seq_close(sender);
    std::this_thread::sleep_for(3s);
    EXPECT_GT(full.overruns(), 0) << "the kernel's notice into a full pool did not overflow it";
  }
  Receiver later("Later", "Later In", {}, 3s, 10);
  Child bridge = startBridge();
  std::string input;
  for (int note = 0; note < 20; ++note) input += "Later\t90 3C 64\n";
  writeAll(bridge, input);
  std::this_thread::sleep_for(1s);
  expectQuietExit(bridge);
  const Bytes got = later.waitForBytes(60, 5s);
  EXPECT_EQ(got.size(), 60u) << "notes were lost";
  // The notice comes after the notes.
  for (auto until = std::chrono::steady_clock::now() + 2s;
       later.unsubscribedNotices() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(later.overruns(), 0) << "the receiver's queue overflowed";
  EXPECT_EQ(later.unsubscribedNotices(), 1);
}

// A USB MIDI interface, the way most users reach hardware: the guest's own
// gadget behind the USB audio driver. What the host side sent over USB
// arrives at the gadget's raw input, which must get each message byte for
// byte, from the bridge's start to its exit.
TEST(Guest, NoByteLostThroughAUsbMidiDevice) {
  ASSERT_GE(usbCard(), 0) << "no port named " << usbPortName;
  Bytes notes;
  std::string noteCommands;
  for (int i = 0; i < 1000; ++i) {
    const Bytes note{0x90, static_cast<unsigned char>(0x3C + i % 12), 0x64};
    notes.insert(notes.end(), note.begin(), note.end());
    noteCommands.append(usbPortName).append("\t").append(hex(note)).append("\n");
  }
  struct Case {
    const char* what;
    Bytes message;
    std::string commands;
  };
  const Case cases[] = {
      {"a 100,003-byte SysEx", sysex(100'003), std::string(usbPortName) + "\t" + hex(sysex(100'003)) + "\n"},
      {"a 16 KiB SysEx", sysex(16'384), std::string(usbPortName) + "\t" + hex(sysex(16'384)) + "\n"},
      {"1,000 notes, a command each", notes, noteCommands},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GadgetReader gadget;
    ASSERT_TRUE(gadget.opened()) << "the gadget's raw MIDI input did not open";
    Child bridge = startBridge();
    writeAll(bridge, c.commands);
    expectQuietExit(bridge);
    const Bytes received = gadget.waitForBytes(c.message.size(), 2s);
    EXPECT_TRUE(received == c.message) << firstDifference(c.message, received);
  }
}

// A UART the driver polls (no interrupt) drains slower than MIDI's nominal
// rate under load. The host reads its wire at 3,200 bytes a second and checks
// that the part select (F5 02: card 2's second output) and the whole message
// reached it.
TEST(Guest, NoByteLostThroughAPolledUartAtWireSpeed) {
  Child bridge = startBridge();
  const Bytes message = sysex(16'384);
  writeAll(bridge, "Serial MIDI 2\t" + hex(message) + "\n");
  expectQuietExit(bridge);
  // What the driver still holds once the port is closed goes out within its
  // buffer's wire time (4 KiB) or not at all; the guest powers off after the
  // last test.
  std::this_thread::sleep_for(2s);
  std::printf("VELLODAR-WIRE-SENT polled %zu 2\n", message.size());
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (const char* path = std::getenv("VELLODAR")) bridgePath = path;
  return RUN_ALL_TESTS();
}
