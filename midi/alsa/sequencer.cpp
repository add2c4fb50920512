// The sequencer client and its ports, and the main loop's wake-up.
#include "midi/alsa/sequencer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace alsa {

namespace {

// Listens to the System Announce port; writable only so that the
// subscription can deliver, and hidden from routing tools.
constexpr int announcePort = 1;

// alsa-lib reports some failures on standard error; the bridge writes only
// its status lines.
void quiet(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

int Sequencer::open(const char* name) {
  snd_lib_error_set_handler(quiet);
  std::lock_guard held(lock_);
  if (const int err = snd_seq_open(&handle_, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK); err < 0) return err;
  ownClient_ = snd_seq_client_id(handle_);
  if (ownClient_ < 0) return ownClient_;
  if (const int err = snd_seq_set_client_name(handle_, name); err < 0) return err;
  snd_seq_port_info_t* port;
  snd_seq_port_info_alloca(&port);
  snd_seq_port_info_set_name(port, "Vellodar Announce");
  snd_seq_port_info_set_capability(port, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT);
  snd_seq_port_info_set_type(port, SND_SEQ_PORT_TYPE_APPLICATION);
  snd_seq_port_info_set_port(port, announcePort);
  snd_seq_port_info_set_port_specified(port, 1);
  if (const int err = snd_seq_create_port(handle_, port); err < 0) return err;
  if (const int err = snd_seq_connect_from(handle_, announcePort, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
      err < 0)
    return err;
  if (const int err = snd_midi_event_new(16, &encoder_); err < 0) return err;
  // Its first event costs many times any after it (its code is run for the
  // first time), which would fall on the first command: one is made here and
  // thrown away, and the reset leaves the encoder as new.
  snd_seq_event_t scratch{};
  const std::uint8_t noteOn[] = {0x90, 0x3C, 0x64};
  snd_midi_event_encode(encoder_, noteOn, sizeof noteOn, &scratch);
  snd_midi_event_reset_encode(encoder_);
  pollfd fd;
  if (snd_seq_poll_descriptors(handle_, &fd, 1, POLLOUT) == 1) fd_ = fd.fd;
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) < 0) return -errno;
  // Listed after the announcements are subscribed to, so that no change
  // after this goes unheard.
  list();
  // What lies behind a port and the room in a program's pool are asked for
  // before the first event to a destination goes; asked here of the
  // bridge's own client, a program too, they run the same code first.
  for (const Queue& queue : queuesBehind(ownClient_, announcePort)) roomIn(queue);
  return 0;
}

Sequencer::~Sequencer() {
  if (handle_ != nullptr) snd_seq_close(handle_);
  if (encoder_ != nullptr) snd_midi_event_free(encoder_);
  for (const int fd : wake_)
    if (fd >= 0) ::close(fd);
}

int Sequencer::createOutputPort(const char* name) {
  std::lock_guard held(lock_);
  const int port = snd_seq_create_simple_port(handle_, name, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                              SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (port >= 0) sourcePort_ = port;
  return port;
}

// The main loop waits until the earliest time a destination is to be looked
// at again; the reader wakes it where something it came to hold is to be
// looked at sooner.
void Sequencer::wakeMainLoopBy(Clock::time_point at) {
  if (at >= mainLoopWakesAt_ || wake_[1] < 0) return;
  mainLoopWakesAt_ = at;
  const char byte = 0;
  [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
}

}  // namespace alsa
