// The MIDI service on the Linux ALSA sequencer, through alsa-lib: the
// service operations, each handed to the one Sequencer.
#include <cstdlib>

#include "midi/alsa/sequencer.h"
#include "midi/service.h"

namespace {

midi::NotificationHandler handler = nullptr;

}  // namespace

namespace midi {

int clientCreate(const char* name, NotificationHandler notificationHandler, MIDIClientRef* client) {
  handler = notificationHandler;
  if (const int err = alsa::sequencer().open(name); err < 0) return err;
  [[maybe_unused]] static const bool finishAtExit = std::atexit([] { alsa::sequencer().finish(); }) == 0;
  *client = static_cast<MIDIClientRef>(alsa::sequencer().client());
  return 0;
}

int outputPortCreate(MIDIClientRef, const char* name, MIDIPortRef* port) {
  const int number = alsa::sequencer().createOutputPort(name);
  if (number < 0) return number;
  *port = alsa::endpointOf(alsa::sequencer().client(), number);
  return 0;
}

std::size_t destinationCount() { return alsa::sequencer().countDestinations(); }

MIDIEndpointRef destinationAt(std::size_t index) { return alsa::sequencer().destinationAt(index); }

std::string stringProperty(MIDIEndpointRef endpoint, Property property) {
  return alsa::sequencer().name(endpoint, property);
}

const CutShort cutShort = CutShort::asItCame;

void sendMessage(MIDIPortRef, MIDIEndpointRef destination, std::span<const std::uint8_t> message) {
  alsa::sequencer().queuePaced(destination, message, alsa::Sequencer::Piece::message);
}

void sendPassThrough(MIDIPortRef, MIDIEndpointRef destination, std::span<const std::uint8_t> bytes, RunPlace) {
  alsa::sequencer().queuePaced(destination, bytes, alsa::Sequencer::Piece::passThrough);
}

// Each piece is an event of its own, queued as it came: nothing waits for
// the command's end.
void endCommand(MIDIPortRef, MIDIEndpointRef) {}

void flushSends() { alsa::sequencer().flushSends(); }

void runMainLoop() { alsa::sequencer().deliverAnnouncements(handler); }

}  // namespace midi
