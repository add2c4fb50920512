// Controls of an in-memory WinMM of our own, written from Microsoft's public
// documentation, so that the WinMM service runs in tests on any system. It
// models MIDI output devices in device-number order that come and go (the
// numbers after them shift), one program at a time per device, short and
// long messages with the header rules (prepared before sending, unprepared
// only once done, none left prepared at close), a driver that finishes each
// buffer after a delay of its own and then sets MHDR_DONE and signals the
// callback event, a driver not ready for a while (a message it answers so it
// did not take), a reset that hands back what the driver holds with the
// message cut where the driver was (a SysEx left open, which the program must
// end with F7) after turning off every note on every channel, and device interface notifications of their own classes, which
// come apart from the device list: a test may deliver one before the list
// changes, as Windows may. Whatever the documentation forbids and the fake
// still lets through is recorded as a violation.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace fakeWinMM {

struct Message {
  bool isLong;
  std::uint32_t packed;             // a short message as midiOutShortMsg took it
  std::vector<std::uint8_t> bytes;  // a long message's buffer
  // What midiOutReset sends, in one record: a note-off for every note on
  // every channel, then the sustain pedal released on every channel.
  bool isReset = false;

  bool operator==(const Message&) const = default;
};

inline Message shortMessage(std::uint32_t packed) { return {false, packed, {}}; }
inline Message longMessage(std::vector<std::uint8_t> bytes) { return {true, 0, std::move(bytes)}; }
inline Message resetMessages() { return {false, 0, {}, true}; }

// As a failing test shows it: "short 643C90", "long F0 01 F7", "reset".
inline void PrintTo(const Message& message, std::ostream* out) {
  static constexpr char digits[] = "0123456789ABCDEF";
  if (message.isReset) {
    *out << "reset";
    return;
  }
  if (!message.isLong) {
    *out << "short ";
    for (int shift = 20; shift >= 0; shift -= 4) *out << digits[(message.packed >> shift) & 0xF];
    return;
  }
  *out << "long";
  for (const std::uint8_t byte : message.bytes) *out << ' ' << digits[byte >> 4] << digits[byte & 0xF];
}

struct DeviceSetup {
  std::u16string name;  // cut at 31 units, as szPname is
  std::u16string friendlyName = u"";
  std::u16string interfacePath = u"";  // empty: the driver does not answer the query
  std::uint16_t manufacturer = 1;
  std::uint16_t product = 1;
};

// Forgets devices, records, violations and settings.
void reset();

// Plugs a device in at device number `at` (the end if beyond it); the devices
// from there on move up by one. Returns the device's serial, which stays its
// own for the rest of the test.
int plug(const DeviceSetup& setup, std::size_t at = SIZE_MAX);
// Unplugs the device; the numbers after it move down by one. Calls on a
// handle to it fail with MMSYSERR_NODRIVER, but for midiOutClose.
void unplug(int serial);
// Device interface classes: kernel streaming audio (KSCATEGORY_AUDIO), MIDI
// ports (DEVINTERFACE_MIDI_OUTPUT), and disks, which no MIDI device is.
enum class InterfaceClass { audio, midiOutput, disk };
// Calls the notification callbacks registered for the class, as Windows does
// when a device interface arrives (true) or is removed (false). The device
// list is left as it is.
void notifyInterface(bool arrival, InterfaceClass interfaceClass = InterfaceClass::audio);
// Takes CM_Register_Notification away, as Windows 7 and Wine do.
void refuseNotifications();
// Makes WinMM find no driver at all.
void removeDriver();

// Another program holds the device: opening it fails with
// MMSYSERR_ALLOCATED.
void setBusy(int serial, bool busy);
// How long the driver takes over each long message; a negative delay means
// never, until midiOutReset.
void setBufferDelay(int serial, std::chrono::milliseconds delay);
// The driver passes on the first `bytes` of each long message and then holds
// it until midiOutReset, which cuts the message there.
void stallAfter(int serial, std::size_t bytes);
// The driver sends at a wire's pace: a long message is done once its bytes
// have had their time at `bytesPerSecond` (a MIDI cable: 3,125), and
// midiOutShortMsg returns once its bytes are on the wire. 0: no wire.
void setWireSpeed(int serial, std::size_t bytesPerSecond);
// The driver holds each long message handed to it for the next `duration`
// until then at least, as a device busy for a while does.
void stallFor(int serial, std::chrono::milliseconds duration);
// The driver takes the next `taken` messages, then answers MIDIERR_NOTREADY
// to every short and long message, as hardware busy with other data does,
// for `duration` from its first such answer; a negative duration: until
// midiOutReset; 0: it is ready again. A long message answered so was not
// taken: its header is left as the caller gave it, the caller's to send
// again or unprepare.
void notReady(int serial, std::chrono::milliseconds duration, int taken = 0);
// How many times the driver answered MIDIERR_NOTREADY.
int notReadyAnswers(int serial);
// midiOutShortMsg to the device does not return while held, as a driver's
// may not while its device takes nothing.
void holdCallers(int serial, bool hold);
// Whether the driver has a long message in its hands.
bool holding(int serial);
// The driver's thread, finishing a buffer after its delay, is held up for
// `pause` once it has signalled the buffer's event, as a thread preempted
// there would be.
void pauseAfterSignal(int serial, std::chrono::milliseconds pause);
// The driver never finishes a long message, not even on midiOutReset...
void keepBuffers(int serial);
// ...until now: it hands back what it kept, and finishes buffers again.
void returnBuffers(int serial);
// Plugs `setup` in at device number 0 just before the next midiOutOpen
// takes effect: the number the caller looked up now names another device.
// A busy one is held by another program.
void plugBeforeNextOpen(const DeviceSetup& setup, bool busy = false);

// What reached the device, in order.
std::vector<Message> received(int serial);
// How many of those the driver has handed back, in the same order (resets
// aside): a short message's midiOutShortMsg returned, a long one's buffer
// marked done.
std::size_t handedBack(int serial);
bool isOpen(int serial);
int opens(int serial);
int resets(int serial);
// The notes the device is sounding, from the short messages it got: keys
// held down, and keys let go while the sustain pedal is down.
int sounding(int serial);
// Rule breaches, in words.
std::vector<std::string> violations();

}  // namespace fakeWinMM
