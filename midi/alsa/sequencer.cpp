// The sequencer client and its ports, and what the reader asks of the
// service: each under the lock, handed to the part it concerns.
#include "midi/alsa/sequencer.h"

#include <poll.h>

namespace alsa {

namespace {

// alsa-lib reports some failures on standard error; the bridge writes only
// its status lines.
void quiet(const char*, int, const char*, int, const char*, ...) {}

// To learn what "default" means for the sequencer, snd_seq_open reads and
// parses all of alsa-lib's configuration, every sound card's and plugin's
// with it, which under emulation cost a tenth or more of start-up.
// The sequencer has one kind, the kernel's ("hw", which takes no settings),
// so that is given here; should this way fail, the usual one is tried.
int openDefault(snd_seq_t** handle, int streams, int mode) {
  static constexpr char definition[] = "seq.default { type hw }";
  snd_config_t* config = nullptr;
  snd_input_t* input = nullptr;
  int err = snd_config_top(&config);
  if (err >= 0) err = snd_input_buffer_open(&input, definition, sizeof definition - 1);
  if (err >= 0) err = snd_config_load(config, input);
  if (input != nullptr) snd_input_close(input);
  if (err >= 0) err = snd_seq_open_lconf(handle, "default", streams, mode, config);
  if (config != nullptr) snd_config_delete(config);
  return err >= 0 ? err : snd_seq_open(handle, "default", streams, mode);
}

}  // namespace

int Sequencer::open(const char* name) {
  snd_lib_error_set_handler(quiet);
  std::lock_guard held(lock_);
  if (const int err = openDefault(&connection_.handle, SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK); err < 0) return err;
  snd_seq_t* const handle = connection_.handle;
  connection_.client = snd_seq_client_id(handle);
  if (connection_.client < 0) return connection_.client;
  if (const int err = snd_seq_set_client_name(handle, name); err < 0) return err;
  snd_seq_port_info_t* port;
  snd_seq_port_info_alloca(&port);
  snd_seq_port_info_set_name(port, "Vellodar Announce");
  snd_seq_port_info_set_capability(port, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT);
  snd_seq_port_info_set_type(port, SND_SEQ_PORT_TYPE_APPLICATION);
  snd_seq_port_info_set_port(port, announcePort);
  snd_seq_port_info_set_port_specified(port, 1);
  if (const int err = snd_seq_create_port(handle, port); err < 0) return err;
  if (const int err = snd_seq_connect_from(handle, announcePort, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
      err < 0)
    return err;
  pollfd fd;
  if (snd_seq_poll_descriptors(handle, &fd, 1, POLLOUT) == 1) connection_.fd = fd.fd;
  if (const int err = wake_.open(); err < 0) return err;
  if (const int err = dispatcher_.open(); err < 0) return err;
  // Listed after the announcements are subscribed to, so that no change
  // after this goes unheard.
  destinations_.list();
  return 0;
}

Sequencer::~Sequencer() {
  if (connection_.handle != nullptr) snd_seq_close(connection_.handle);
}

int Sequencer::createOutputPort(const char* name) {
  std::lock_guard held(lock_);
  const int port =
      snd_seq_create_simple_port(connection_.handle, name, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                 SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (port >= 0) connection_.sourcePort = port;
  return port;
}

std::size_t Sequencer::countDestinations() {
  std::lock_guard held(lock_);
  // An announcement the main loop has not yet taken may be waiting: a host
  // that makes a port and names it at once must find it.
  takeAnnouncements();
  return destinations_.count();
}

MIDIEndpointRef Sequencer::destinationAt(std::size_t index) {
  std::lock_guard held(lock_);
  return destinations_.at(index);
}

std::string Sequencer::name(MIDIEndpointRef endpoint, midi::Property property) {
  std::lock_guard held(lock_);
  if (!departures_.isCurrent(endpoint)) return {};
  return property == midi::Property::displayName ? destinations_.portName(endpoint) : destinations_.clientName(endpoint);
}

void Sequencer::queuePaced(MIDIEndpointRef destination, std::span<const std::uint8_t> piece, Piece kind) {
  std::unique_lock held(lock_);
  if (!departures_.isCurrent(destination)) return;
  const MIDIEndpointRef address = addressOf(destination);
  // A new subscription could reach a program that took the address of one
  // that left: what came is taken in first.
  if (!subscriptions_.subscribed(address)) {
    takeAnnouncements();
    if (!departures_.isCurrent(destination)) return;
    dispatcher_.subscribe(address);
  }
  for (bool wantsWrite = dispatcher_.queue(address, piece, kind); wantsWrite; wantsWrite = dispatcher_.resume(address))
    write();
  // Pushing back on the host: the reader takes no more input while more
  // than the bound is held, so memory stays bounded and nothing is dropped.
  while (dispatcher_.overBound()) {
    sendDue();
    if (!dispatcher_.overBound()) break;
    waitUnlocked(held, dispatcher_.nextDue());
  }
}

void Sequencer::sendDue() {
  // Announcements first where a subscription is to be made again.
  if (dispatcher_.waitsUnsubscribed()) takeAnnouncements();
  while (dispatcher_.sendDue()) write();
  write();
}

void Sequencer::write() {
  if (!dispatcher_.pending()) return;
  takeAnnouncements();
  dispatcher_.writeOut();
}

void Sequencer::flushSends() {
  std::lock_guard held(lock_);
  sendDue();
}

void Sequencer::finish() {
  std::unique_lock held(lock_);
  dispatcher_.makeAllDue();
  sendDue();
  // Whatever is held is delivered before the process ends with it, for as
  // long as its receiver goes on taking.
  while (dispatcher_.holdsAny()) {
    const Clock::time_point until = dispatcher_.giveUpOnStalled();
    if (!dispatcher_.holdsAny()) break;
    waitUnlocked(held, until);
    sendDue();
  }
  for (Clock::time_point until; !dispatcher_.wireDone(until);) waitUnlocked(held, until);
}

std::size_t Sequencer::heldBytes() {
  std::lock_guard held(lock_);
  return dispatcher_.heldBytes();
}

void Sequencer::setHeldBound(std::size_t bytes) {
  std::lock_guard held(lock_);
  dispatcher_.setHeldBound(bytes);
}

// What the output buffer holds goes first, so no destination waits for the
// reader's wait.
void Sequencer::waitUnlocked(std::unique_lock<std::mutex>& held, Clock::time_point until) {
  write();
  held.unlock();
  time_.sleepUntil(until);
  held.lock();
}

}  // namespace alsa
