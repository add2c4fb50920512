/*
 * Builds sequencer events from MIDI bytes, encoded by type or wrapped whole as SysEx, and
 * addresses them for direct delivery.
 */
#include "midi/alsa/event_writer.h"

namespace alsa {

snd_seq_event_t messageEvent(snd_midi_event_t* encoder, std::span<const std::uint8_t> bytes) {
  snd_seq_event_t event{};
  const long used = snd_midi_event_encode(encoder, bytes.data(), static_cast<long>(bytes.size()), &event);
  // The bytes 90 3C are both used yet form no event, so the type is checked too.
  if (used == static_cast<long>(bytes.size()) && event.type != SND_SEQ_EVENT_NONE) return event;
  // A half-read message left in the encoder would take in the next call's bytes.
  snd_midi_event_reset_encode(encoder);
  return passThroughEvent(bytes);
}

snd_seq_event_t passThroughEvent(std::span<const std::uint8_t> bytes) {
  snd_seq_event_t event{};
  snd_seq_ev_set_sysex(&event, bytes.size(), const_cast<std::uint8_t*>(bytes.data()));
  return event;
}

void address(snd_seq_event_t& event, int sourcePort, int destClient, int destPort) {
  snd_seq_ev_set_source(&event, sourcePort);
  snd_seq_ev_set_dest(&event, destClient, destPort);
  snd_seq_ev_set_direct(&event);
}

}  // namespace alsa
