// MIDI service on the Linux ALSA sequencer, through alsa-lib.
#include <alsa/asoundlib.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "midi/packet_list.h"
#include "midi/alsa/pacer.h"
#include "midi/service.h"

namespace {

// alsa-lib does not promise that one sequencer handle may be used from two
// threads at once, so every use of `seq` happens under `seqLock`. The main
// loop waits in poll() on the handle's descriptors without it and takes it
// only to drain its input; it lets go before calling the notification
// handler, because the reader may hold the resolver's lock while it waits for
// this one, and the handler takes the resolver's lock.
snd_seq_t* seq = nullptr;
std::mutex seqLock;

midi::NotificationHandler handler = nullptr;
int ownClient = -1;

// Listens to the System Announce port; writable only so that the
// subscription can deliver, and hidden from routing tools.
constexpr int announcePort = 1;

// The destinations as last enumerated, with the names told on the way, so
// that a scan asks for no name again. Enumerating costs a request per client
// and per port, so the list is kept until an announcement says clients or
// ports changed: it is made before the first command, and a scan for a new
// name asks the sequencer for nothing.
struct Listed {
  MIDIEndpointRef endpoint;
  std::string portName;
  std::string clientName;
};
std::vector<Listed> destinations;
std::size_t lastListedAt = 0;
bool listedCurrent = false;

// Destinations our output port is subscribed to. A port owned by a kernel
// driver ignores events unless a sender is subscribed to it, so the port is
// connected before its first send there.
std::unordered_set<MIDIEndpointRef> connected;

snd_midi_event_t* encoder = nullptr;

MIDIEndpointRef endpointOf(int client, int port) { return static_cast<MIDIEndpointRef>(client << 8 | port); }
int clientOf(MIDIEndpointRef endpoint) { return static_cast<int>(endpoint >> 8); }
int portOf(MIDIEndpointRef endpoint) { return static_cast<int>(endpoint & 0xff); }

// alsa-lib reports some failures on standard error; the bridge writes only
// its status lines.
void quiet(const char*, int, const char*, int, const char*, ...) {}

bool isDestination(const snd_seq_port_info_t* port) {
  const unsigned caps = snd_seq_port_info_get_capability(port);
  const unsigned wanted = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
  return (caps & wanted) == wanted && !(caps & SND_SEQ_PORT_CAP_NO_EXPORT);
}

int createAnnounceListener() {
  snd_seq_port_info_t* port;
  snd_seq_port_info_alloca(&port);
  snd_seq_port_info_set_name(port, "Vellodar Announce");
  snd_seq_port_info_set_capability(port, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT);
  snd_seq_port_info_set_type(port, SND_SEQ_PORT_TYPE_APPLICATION);
  snd_seq_port_info_set_port(port, announcePort);
  snd_seq_port_info_set_port_specified(port, 1);
  if (const int err = snd_seq_create_port(seq, port); err < 0) return err;
  return snd_seq_connect_from(seq, announcePort, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
}

// The identifier a notification gets for an announcement: a client or port
// that starts, exits or changes changes the setup; (un)subscriptions, our own
// included, do not.
std::int32_t notificationID(const snd_seq_event_t& event) {
  switch (event.type) {
    case SND_SEQ_EVENT_CLIENT_START:
    case SND_SEQ_EVENT_CLIENT_EXIT:
    case SND_SEQ_EVENT_CLIENT_CHANGE:
    case SND_SEQ_EVENT_PORT_START:
    case SND_SEQ_EVENT_PORT_EXIT:
    case SND_SEQ_EVENT_PORT_CHANGE:
      return midi::setupChanged;
    default:
      return 5;  // connections changed
  }
}

// A subscription ends with the port it reaches, and a later port may take
// the same address, so a departing port loses its place in `connected`.
void forgetConnections(const snd_seq_event_t& event) {
  if (event.type == SND_SEQ_EVENT_PORT_EXIT)
    connected.erase(endpointOf(event.data.addr.client, event.data.addr.port));
  else if (event.type == SND_SEQ_EVENT_CLIENT_EXIT)
    std::erase_if(connected, [&](MIDIEndpointRef e) { return clientOf(e) == event.data.addr.client; });
}

// Collects the notifications waiting on the handle. Only the system client
// may announce: anyone could write to the listener directly.
void drainAnnouncements(std::vector<std::int32_t>& ids) {
  snd_seq_event_t* event;
  for (;;) {
    const int result = snd_seq_event_input(seq, &event);
    if (result == -ENOSPC) {
      // The kernel emptied our input queue: announcements were lost, and
      // with them perhaps a departure that ended a subscription.
      connected.clear();
      listedCurrent = false;
      alsaPacing::forgetDestinations();
      ids.push_back(midi::setupChanged);
      continue;
    }
    if (result < 0) return;
    if (event->source.client != SND_SEQ_CLIENT_SYSTEM || event->source.port != SND_SEQ_PORT_SYSTEM_ANNOUNCE)
      continue;
    forgetConnections(*event);
    alsaPacing::forgetDestinations();
    ids.push_back(notificationID(*event));
    if (ids.back() == midi::setupChanged) listedCurrent = false;
  }
}

// Events go into alsa-lib's output buffer and reach the sequencer together,
// many in one write: when the buffer fills, when the pacer is about to ask
// for a receiver's room (so that what it is told counts every event before),
// when the reader is about to wait for input, and at exit.
bool draining = false;

// Writes out the buffered events in order. One the sequencer refuses for want
// of room (another sender took it) is taken out, sent alone once its receiver
// has room, and those behind it follow; one refused for any other reason (its
// destination gone) is dropped, so it cannot hold up the rest.
void drainOutput() {
  if (draining) return;
  draining = true;
  for (;;) {
    const int result = snd_seq_drain_output(seq);
    if (result == 0) break;
    if (result > 0) continue;
    snd_seq_event_t* extracted;
    if (snd_seq_extract_output(seq, &extracted) < 0) break;
    if (result != -EAGAIN) continue;
    // A copy of its own, data and all (the buffer keeps an event's data right
    // after it): alsa-lib reuses the memory it was extracted into.
    const auto* begin = reinterpret_cast<const unsigned char*>(extracted);
    const std::vector<unsigned char> copy(begin, begin + snd_seq_event_length(extracted));
    snd_seq_event_t refused;
    std::memcpy(&refused, copy.data(), sizeof refused);
    if (snd_seq_ev_is_variable(&refused)) refused.data.ext.ptr = const_cast<unsigned char*>(copy.data() + sizeof refused);
    if (alsaPacing::awaitRoom(refused)) snd_seq_event_output_direct(seq, &refused);
  }
  draining = false;
}

// Queues the event once its destination has room for it. A variable-length
// event may go in pieces, as room comes, to a raw MIDI port, which passes on
// bytes rather than events.
void output(snd_seq_event_t& event) {
  const bool variable = snd_seq_ev_is_variable(&event);
  auto* data = static_cast<unsigned char*>(event.data.ext.ptr);
  std::size_t left = variable ? event.data.ext.len : 0;
  for (;;) {
    snd_seq_event_t piece = event;
    if (variable) snd_seq_ev_set_variable(&piece, left, data);
    const std::size_t allowed = alsaPacing::makeRoom(piece);
    if (variable) snd_seq_ev_set_variable(&piece, allowed, data);
    if (snd_seq_event_output_buffer(seq, &piece) < 0) {
      drainOutput();
      snd_seq_event_output_buffer(seq, &piece);
    }
    if (!variable || (left -= allowed) == 0) return;
    data += allowed;
  }
}

// Turns a packet list's bytes into sequencer events for one destination.
// Channel, system common and real-time messages become their own event types
// through alsa-lib's encoder. SysEx goes as SysEx events of at most 256
// bytes, and so do bytes that form no message (data bytes without a status,
// a stray F7, undefined status bytes, a message cut short): they are passed
// on as they came rather than lost, so a raw MIDI port still puts them out
// unchanged. Running status holds within a list, not across lists.
struct EventWriter {
  // Leaves `raw` as it finds it: it is written before it is read, and
  // clearing it for every list would cost more than the list's own bytes.
  EventWriter(int sourcePort, MIDIEndpointRef destination) : sourcePort(sourcePort), destination(destination) {}

  int sourcePort;
  MIDIEndpointRef destination;
  std::uint8_t raw[midi::maxPacketData];
  std::size_t rawLength = 0;
  bool inRaw = false;          // inside SysEx, or inside bytes that form no message
  std::uint8_t pending[3] = {};   // a message the encoder has not finished
  std::size_t pendingLength = 0;
  bool channelStatus = false;  // the latest status byte was a channel message's
  bool runningStatus = false;
  // The encoder holds state only once it has been given a byte; a list of
  // SysEx alone never touches it, and every list leaves it reset.
  bool encoderUsed = false;

  void deliver(snd_seq_event_t& event) {
    snd_seq_ev_set_source(&event, sourcePort);
    snd_seq_ev_set_dest(&event, clientOf(destination), portOf(destination));
    snd_seq_ev_set_direct(&event);
    output(event);
  }

  void flushRaw() {
    if (rawLength == 0) return;
    snd_seq_event_t event{};
    snd_seq_ev_set_sysex(&event, rawLength, raw);
    deliver(event);
    rawLength = 0;
  }

  void appendRaw(std::uint8_t byte) {
    raw[rawLength++] = byte;
    if (rawLength == sizeof raw) flushRaw();
  }

  void abandonPending() {
    for (std::size_t i = 0; i < pendingLength; ++i) appendRaw(pending[i]);
    pendingLength = 0;
    runningStatus = false;
    if (encoderUsed) snd_midi_event_reset_encode(encoder);
    encoderUsed = false;
  }

  void encode(std::uint8_t byte) {
    encoderUsed = true;
    pending[pendingLength++] = byte;
    snd_seq_event_t event{};
    if (snd_midi_event_encode_byte(encoder, byte, &event) != 1) return;
    if (event.type == SND_SEQ_EVENT_NONE) {
      abandonPending();
      flushRaw();
      return;
    }
    deliver(event);
    pendingLength = 0;
    runningStatus = channelStatus;
  }

  void realTime(std::uint8_t byte) {
    flushRaw();
    snd_seq_event_t event{};
    snd_midi_event_encode_byte(encoder, byte, &event);
    if (event.type == SND_SEQ_EVENT_NONE) {
      appendRaw(byte);
      flushRaw();
    } else {
      deliver(event);
    }
  }

  void put(std::uint8_t byte) {
    if (byte >= 0xF8) {
      realTime(byte);
    } else if (byte == 0xF0) {
      abandonPending();
      flushRaw();
      inRaw = true;
      appendRaw(byte);
    } else if (byte == 0xF7) {
      abandonPending();
      appendRaw(byte);
      flushRaw();
      inRaw = false;
    } else if (byte & 0x80) {
      abandonPending();
      flushRaw();
      inRaw = false;
      channelStatus = byte < 0xF0;
      encode(byte);
    } else if (inRaw) {
      appendRaw(byte);
    } else if (pendingLength > 0 || runningStatus) {
      encode(byte);
    } else {
      inRaw = true;
      appendRaw(byte);
    }
  }

  void finish() {
    abandonPending();
    flushRaw();
  }
};

// The process exits at the end of input, with bytes perhaps still on their
// way to a hardware port.
void drainOnExit() {
  std::lock_guard guard(seqLock);
  drainOutput();
  alsaPacing::drain();
}

void connectTo(int sourcePort, MIDIEndpointRef destination) {
  if (connected.contains(destination)) return;
  const int err = snd_seq_connect_to(seq, sourcePort, clientOf(destination), portOf(destination));
  if (err == 0 || err == -EBUSY) connected.insert(destination);
}

// An announcement the main loop has not yet taken may be waiting: a host
// that makes a port and names it at once must find it.
bool announcementWaiting() {
  pollfd fd;
  if (snd_seq_poll_descriptors(seq, &fd, 1, POLLIN) != 1) return true;
  return ::poll(&fd, 1, 0) != 0 || snd_seq_event_input_pending(seq, 0) > 0;
}

void enumerate() {
  destinations.clear();
  snd_seq_client_info_t* clientInfo;
  snd_seq_port_info_t* portInfo;
  snd_seq_client_info_alloca(&clientInfo);
  snd_seq_port_info_alloca(&portInfo);
  snd_seq_client_info_set_client(clientInfo, -1);
  while (snd_seq_query_next_client(seq, clientInfo) >= 0) {
    const int client = snd_seq_client_info_get_client(clientInfo);
    if (client == SND_SEQ_CLIENT_SYSTEM || client == ownClient) continue;
    snd_seq_port_info_set_client(portInfo, client);
    snd_seq_port_info_set_port(portInfo, -1);
    // Each request is a system call: ask for no port after the last.
    for (int ports = snd_seq_client_info_get_num_ports(clientInfo); ports > 0; --ports) {
      if (snd_seq_query_next_port(seq, portInfo) < 0) break;
      if (isDestination(portInfo))
        destinations.push_back({endpointOf(client, snd_seq_port_info_get_port(portInfo)),
                                snd_seq_port_info_get_name(portInfo), snd_seq_client_info_get_name(clientInfo)});
    }
  }
  listedCurrent = true;
}

}  // namespace

namespace midi {

int clientCreate(const char* name, NotificationHandler notificationHandler, MIDIClientRef* client) {
  snd_lib_error_set_handler(quiet);
  std::lock_guard guard(seqLock);
  if (const int err = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK); err < 0) return err;
  handler = notificationHandler;
  ownClient = snd_seq_client_id(seq);
  if (ownClient < 0) return ownClient;
  if (const int err = snd_seq_set_client_name(seq, name); err < 0) return err;
  if (const int err = createAnnounceListener(); err < 0) return err;
  if (const int err = snd_midi_event_new(16, &encoder); err < 0) return err;
  alsaPacing::start(seq, &seqLock, drainOutput);
  // Listed after the announcements are subscribed to, so that no change
  // after this goes unheard.
  enumerate();
  std::atexit(drainOnExit);
  *client = static_cast<MIDIClientRef>(ownClient);
  return 0;
}

int outputPortCreate(MIDIClientRef, const char* name, MIDIPortRef* port) {
  std::lock_guard guard(seqLock);
  const int number = snd_seq_create_simple_port(seq, name, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                                SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (number < 0) return number;
  *port = endpointOf(ownClient, number);
  return 0;
}

std::size_t destinationCount() {
  std::lock_guard guard(seqLock);
  if (!listedCurrent || announcementWaiting()) enumerate();
  return destinations.size();
}

MIDIEndpointRef destinationAt(std::size_t index) {
  if (index >= destinations.size()) return 0;
  lastListedAt = index;
  return destinations[index].endpoint;
}

std::string stringProperty(MIDIEndpointRef endpoint, Property property) {
  if (lastListedAt < destinations.size() && destinations[lastListedAt].endpoint == endpoint) {
    const Listed& listed = destinations[lastListedAt];
    return property == Property::displayName ? listed.portName : listed.clientName;
  }
  std::lock_guard guard(seqLock);
  if (property == Property::displayName) {
    snd_seq_port_info_t* port;
    snd_seq_port_info_alloca(&port);
    if (snd_seq_get_any_port_info(seq, clientOf(endpoint), portOf(endpoint), port) < 0) return {};
    return snd_seq_port_info_get_name(port);
  }
  snd_seq_client_info_t* client;
  snd_seq_client_info_alloca(&client);
  if (snd_seq_get_any_client_info(seq, clientOf(endpoint), client) < 0) return {};
  return snd_seq_client_info_get_name(client);
}

std::size_t packetListSize(std::size_t packets, std::size_t dataBytes) { return layout::size(packets, dataBytes); }

Packet* packetListInit(PacketList* list) { return layout::init(list); }

Packet* packetListAdd(PacketList* list, std::size_t listSize, Packet* current, std::uint64_t timeStamp,
                      std::size_t length, const std::uint8_t* data) {
  return layout::add(list, listSize, current, timeStamp, length, data);
}

void sendPacketList(MIDIPortRef port, MIDIEndpointRef destination, const PacketList* list) {
  std::lock_guard guard(seqLock);
  const int sourcePort = portOf(port);
  connectTo(sourcePort, destination);
  EventWriter writer(sourcePort, destination);
  layout::forEach(list, [&](std::uint64_t, std::span<const std::uint8_t> data) {
    for (std::uint8_t byte : data) writer.put(byte);
  });
  writer.finish();
}

void flushSends() {
  std::lock_guard guard(seqLock);
  drainOutput();
}

void startReader(void (*reader)()) { std::thread(reader).detach(); }

void runMainLoop() {
  std::vector<pollfd> fds;
  {
    std::lock_guard guard(seqLock);
    fds.resize(snd_seq_poll_descriptors_count(seq, POLLIN));
    snd_seq_poll_descriptors(seq, fds.data(), fds.size(), POLLIN);
  }
  std::vector<std::int32_t> ids;
  for (;;) {
    poll(fds.data(), fds.size(), -1);
    ids.clear();
    {
      std::lock_guard guard(seqLock);
      drainAnnouncements(ids);
    }
    for (const std::int32_t id : ids) handler(Notification{id, sizeof(Notification)});
  }
}

}  // namespace midi
