// The MIDI service on the Linux ALSA sequencer, through alsa-lib: the
// service operations, each handed to the one Sequencer.
#include <unordered_map>

#include "midi/alsa/sequencer.h"
#include "midi/service.h"

namespace {

midi::NotificationHandler handler = nullptr;

// The destinations as the latest destinationCount saw them, and where each
// endpoint stands in them, so that a scan reads its names from the list.
// Scans and listings hold the resolver's lock, which guards these too.
std::vector<alsa::Listed>& scanned = *new std::vector<alsa::Listed>;
std::unordered_map<MIDIEndpointRef, std::size_t>& scannedAt = *new std::unordered_map<MIDIEndpointRef, std::size_t>;

}  // namespace

namespace midi {

int clientCreate(const char* name, NotificationHandler notificationHandler, MIDIClientRef* client) {
  handler = notificationHandler;
  if (const int err = alsa::sequencer().open(name); err < 0) return err;
  *client = static_cast<MIDIClientRef>(alsa::sequencer().client());
  return 0;
}

int outputPortCreate(MIDIClientRef, const char* name, MIDIPortRef* port) {
  const int number = alsa::sequencer().createOutputPort(name);
  if (number < 0) return number;
  *port = alsa::endpointOf(alsa::sequencer().client(), number);
  return 0;
}

std::size_t destinationCount() {
  scanned = alsa::sequencer().destinations();
  scannedAt.clear();
  for (std::size_t i = 0; i < scanned.size(); ++i) scannedAt.emplace(scanned[i].endpoint, i);
  return scanned.size();
}

MIDIEndpointRef destinationAt(std::size_t index) { return index < scanned.size() ? scanned[index].endpoint : 0; }

std::string stringProperty(MIDIEndpointRef endpoint, Property property) {
  if (const auto found = scannedAt.find(endpoint); found != scannedAt.end()) {
    const alsa::Listed& listed = scanned[found->second];
    return property == Property::displayName ? listed.portName : listed.clientName;
  }
  return property == Property::displayName ? alsa::sequencer().portName(endpoint)
                                           : alsa::sequencer().clientName(endpoint);
}

void sendPacketList(MIDIPortRef port, MIDIEndpointRef destination, const PacketList* list) {
  alsa::sequencer().send(alsa::portOf(port), destination, list);
}

void flushSends() { alsa::sequencer().flushSends(); }

void runMainLoop() { alsa::sequencer().deliverAnnouncements(handler); }

}  // namespace midi
