#include "midi/alsa/event_writer.h"

namespace alsa {

void EventWriter::deliver(snd_seq_event_t& event) {
  snd_seq_ev_set_source(&event, sourcePort_);
  snd_seq_ev_set_dest(&event, destClient_, destPort_);
  snd_seq_ev_set_direct(&event);
  sink_.write(event);
}

// A whole message with its status byte, which the encoder turns into one
// event; should it make none of it, the bytes pass through rather than go.
void EventWriter::message(std::span<const std::uint8_t> bytes) {
  snd_seq_event_t event{};
  const long used = snd_midi_event_encode(encoder_, bytes.data(), static_cast<long>(bytes.size()), &event);
  if (used == static_cast<long>(bytes.size()) && event.type != SND_SEQ_EVENT_NONE) {
    deliver(event);
  } else {
    snd_midi_event_reset_encode(encoder_);
    passThrough(bytes);
  }
}

void EventWriter::passThrough(std::span<const std::uint8_t> bytes) {
  snd_seq_event_t event{};
  snd_seq_ev_set_sysex(&event, bytes.size(), const_cast<std::uint8_t*>(bytes.data()));
  deliver(event);
}

}  // namespace alsa
