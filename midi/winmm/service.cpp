// MIDI service on Windows' WinMM: the destinations are the MIDI output
// devices, in device-number order.
#include <windows.h>
#include <mmsystem.h>

#include <cstdlib>
#include <vector>

#include "midi/service.h"
#include "midi/winmm/devices.h"
#include "midi/winmm/main_loop.h"
#include "midi/winmm/watch.h"

namespace {

// The devices as the latest destinationCount listed them; only the thread
// that resolves names, under the resolver's lock, reads and writes it. Never
// destroyed: the reader may exit while the main loop runs.
std::vector<winmm::Listed>& listed = *new std::vector<winmm::Listed>;

}  // namespace

namespace midi {

// WinMM has no client to create: it is unusable only when no MIDI driver is
// loaded at all, which device 0 tells apart from there being no device.
int clientCreate(const char*, NotificationHandler notificationHandler, MIDIClientRef* client) {
  MIDIOUTCAPSW caps;
  if (midiOutGetNumDevs() == 0 && midiOutGetDevCapsW(0, &caps, sizeof caps) == MMSYSERR_NODRIVER)
    return MMSYSERR_NODRIVER;
  winmm::setChangeHandler(notificationHandler);
  // The reader exits once input ends: what is held then goes, and each device
  // is closed rather than left to Windows.
  [[maybe_unused]] static const bool closesAtExit = std::atexit([] { winmm::serviceOutputs().closeAll(); }) == 0;
  winmm::startWatching(winmm::wakeMainLoop);
  *client = 1;
  return 0;
}

// Nor a port: messages go to each device directly.
int outputPortCreate(MIDIClientRef, const char*, MIDIPortRef* port) {
  *port = 1;
  return 0;
}

std::size_t destinationCount() {
  listed = winmm::listDevices();
  return listed.size();
}

MIDIEndpointRef destinationAt(std::size_t index) { return index < listed.size() ? listed[index].endpoint : 0; }

std::string stringProperty(MIDIEndpointRef endpoint, Property property) {
  for (const winmm::Listed& device : listed)
    if (device.endpoint == endpoint) return property == Property::displayName ? device.displayName : device.name;
  return winmm::lastKnownName(endpoint);
}

const CutShort cutShort = CutShort::asItCame;

void sendMessage(MIDIPortRef, MIDIEndpointRef destination, std::span<const std::uint8_t> message) {
  winmm::serviceOutputs().queue(destination, winmm::shortKind, message);
}

// Each piece is a buffer of its own, wherever it stands in its run.
void sendPassThrough(MIDIPortRef, MIDIEndpointRef destination, std::span<const std::uint8_t> bytes, RunPlace) {
  winmm::serviceOutputs().queue(destination, winmm::longKind, bytes);
}

void endCommand(MIDIPortRef, MIDIEndpointRef destination) {
  winmm::serviceOutputs().queue(destination, winmm::endKind, {});
}

// Each piece is queued for its device as it comes.
void flushSends() {}

}  // namespace midi
