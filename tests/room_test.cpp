// Reading /proc/asound's raw MIDI entries, as the guest kernel prints them,
// and telling which kernel ports such a buffer stands behind.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include "midi/alsa/raw_device.h"
#include "midi/alsa/raw_queue.h"

namespace {

using alsa::Queue;
using alsa::RawDevice;

// snd-serial-u16550 behind snd-seq-midi, its output open by the sequencer.
constexpr const char* serialOpen =
    "Serial MIDI\n"
    "\n"
    "Output 0\n"
    "  Tx bytes     : 3002\n"
    "  Owner PID    : 121\n"
    "  Mode         : native\n"
    "  Buffer size  : 4096\n"
    "  Avail        : 3800\n"
    "Input 0\n"
    "  Rx bytes     : 0\n";

// snd-virmidi with two of its raw inputs open, bytes waiting in both.
constexpr const char* virmidiRead =
    "Virtual Raw MIDI\n"
    "\n"
    "Output 0\n"
    "  Tx bytes     : 0\n"
    "Output 1\n"
    "  Tx bytes     : 0\n"
    "Input 0\n"
    "  Rx bytes     : 3002\n"
    "  Owner PID    : 125\n"
    "  Buffer size  : 4096\n"
    "  Avail        : 100\n"
    "  Overruns     : 0\n"
    "Input 1\n"
    "  Rx bytes     : 3002\n"
    "  Owner PID    : 126\n"
    "  Buffer size  : 4096\n"
    "  Avail        : 300\n"
    "  Overruns     : 0\n";

constexpr const char* serialClosed =
    "Serial MIDI\n"
    "\n"
    "Output 0\n"
    "  Tx bytes     : 0\n"
    "Input 0\n"
    "  Rx bytes     : 0\n";

// A card with two raw MIDI devices' worth of substreams in its second device.
constexpr const char* twoPorts =
    "UM-2\n"
    "\n"
    "Output 0\n"
    "  Tx bytes     : 0\n"
    "Output 1\n"
    "  Tx bytes     : 0\n";

// What an MPU-401 next to an OPL3 on the same card shows.
constexpr const char* mpu401 =
    "MPU-401 UART\n"
    "\n"
    "Output 0\n"
    "  Tx bytes     : 0\n"
    "Input 0\n"
    "  Rx bytes     : 0\n";

// A MIDI 2.0 device (kernels from 6.5 print its type; the guest's 6.1 has
// none, so the rest is made up after the legacy layout): its buffers count
// 4-byte words.
constexpr const char* ump =
    "MIDI 2.0 Gadget\n"
    "\n"
    "Type: UMP\n"
    "Output 0\n"
    "  Tx bytes     : 0\n";

TEST(Room, RawBuffersAsProcShowsThem) {
  struct Case {
    const char* text;
    Queue queue;
    long free, capacity, taken;
  };
  const Case cases[] = {
      {serialOpen, {.kind = Queue::rawOutput, .card = 1}, 3800, 4096, 3002},
      // Each event reaches every open input: the fullest one sets the room.
      {virmidiRead, {.kind = Queue::rawInput}, 4096 - 300, 4096, -1},
      {serialClosed, {.kind = Queue::rawOutput, .card = 1}, -1, 0, -1},
      {virmidiRead, {.kind = Queue::rawOutput, .substream = 1}, -1, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const alsa::Room room = alsa::rawRoom(alsa::parseRawDevice(c.text), c.queue);
    EXPECT_EQ(room.free, c.free);
    EXPECT_EQ(room.capacity, c.capacity);
    EXPECT_EQ(room.taken, c.taken);
  }
  const RawDevice serial = alsa::parseRawDevice(serialOpen);
  EXPECT_EQ(serial.name, "Serial MIDI");
  EXPECT_FALSE(serial.ump);
  EXPECT_TRUE(alsa::parseRawDevice(ump).ump);
}

TEST(Room, OnlyARawMidiSubstreamsOwnPortIsMappedToItsBuffer) {
  constexpr unsigned hardware = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE | SND_SEQ_PORT_TYPE_PORT;
  constexpr unsigned synth = hardware | SND_SEQ_PORT_TYPE_SYNTH | SND_SEQ_PORT_TYPE_SYNTHESIZER;
  constexpr unsigned software = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SOFTWARE | SND_SEQ_PORT_TYPE_PORT;
  const RawDevice serial = alsa::parseRawDevice(serialOpen);
  const RawDevice umTwo = alsa::parseRawDevice(twoPorts);
  const RawDevice mpu = alsa::parseRawDevice(mpu401);
  const RawDevice midi2 = alsa::parseRawDevice(ump);
  struct Case {
    const char* what;
    alsa::KernelPort port;
    const RawDevice* device;
    const char* substreamName;
    std::optional<Queue> expected;
  };
  const Case cases[] = {
      {"a UART's port, named after its substream", {1, 0, hardware, "Serial MIDI 1"}, &serial, "Serial MIDI 1",
       Queue{.kind = Queue::rawOutput, .card = 1}},
      {"a port named after a device whose substreams have no names", {1, 0, hardware, "Serial MIDI"}, &serial, "",
       Queue{.kind = Queue::rawOutput, .card = 1}},
      {"the second substream of the second device", {2, 33, hardware, "UM-2-1"}, &umTwo, "",
       Queue{.kind = Queue::rawOutput, .card = 2, .device = 1, .substream = 1}},
      {"an OPL3 port numbered like the MPU-401 beside it", {1, 0, synth, "OPL3 FM Port"}, &mpu, "MPU-401 UART",
       std::nullopt},
      {"a MIDI 2.0 port named after its device", {3, 0, hardware, "MIDI 2.0 Gadget"}, &midi2, "", std::nullopt},
      {"a port of another type named after the substream", {1, 0, software, "Serial MIDI 1"}, &serial, "Serial MIDI 1",
       std::nullopt},
      {"a number with no raw MIDI device behind it", {1, 64, hardware, "Serial MIDI 1"}, nullptr, "", std::nullopt},
      {"a substream the device does not have", {1, 5, hardware, "Serial MIDI-5"}, &serial, "", std::nullopt},
      {"a virmidi port", {0, 0, software, "VirMIDI 0-2"}, nullptr, "", Queue{.kind = Queue::rawInput, .device = 2}},
      {"a virmidi name on another card", {1, 0, software, "VirMIDI 0-2"}, nullptr, "", std::nullopt},
      {"a kernel client without a card (Midi Through)", {-1, 0, software, "Midi Through Port-0"}, nullptr, "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Queue> found = alsa::rawQueueOf(c.port, c.device, c.substreamName);
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_TRUE(*found == *c.expected);
    }
  }
}

}  // namespace
