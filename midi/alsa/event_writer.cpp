#include "midi/alsa/event_writer.h"

namespace alsa {

void EventWriter::deliver(snd_seq_event_t& event) {
  snd_seq_ev_set_source(&event, sourcePort_);
  snd_seq_ev_set_dest(&event, destClient_, destPort_);
  snd_seq_ev_set_direct(&event);
  sink_.write(event);
}

void EventWriter::flushRaw() {
  if (rawLength_ == 0) return;
  snd_seq_event_t event{};
  snd_seq_ev_set_sysex(&event, rawLength_, raw_);
  deliver(event);
  rawLength_ = 0;
}

void EventWriter::appendRaw(std::uint8_t byte) {
  raw_[rawLength_++] = byte;
  if (rawLength_ == sizeof raw_) flushRaw();
}

void EventWriter::abandonPending() {
  for (std::size_t i = 0; i < pendingLength_; ++i) appendRaw(pending_[i]);
  pendingLength_ = 0;
  runningStatus_ = false;
  if (encoderUsed_) snd_midi_event_reset_encode(encoder_);
  encoderUsed_ = false;
}

void EventWriter::encode(std::uint8_t byte) {
  encoderUsed_ = true;
  pending_[pendingLength_++] = byte;
  snd_seq_event_t event{};
  if (snd_midi_event_encode_byte(encoder_, byte, &event) != 1) return;
  if (event.type == SND_SEQ_EVENT_NONE) {
    abandonPending();
    flushRaw();
    return;
  }
  deliver(event);
  pendingLength_ = 0;
  runningStatus_ = channelStatus_;
}

void EventWriter::realTime(std::uint8_t byte) {
  flushRaw();
  snd_seq_event_t event{};
  snd_midi_event_encode_byte(encoder_, byte, &event);
  if (event.type == SND_SEQ_EVENT_NONE) {
    appendRaw(byte);
    flushRaw();
  } else {
    deliver(event);
  }
}

void EventWriter::put(std::uint8_t byte) {
  if (byte >= 0xF8) {
    realTime(byte);
  } else if (byte == 0xF0) {
    abandonPending();
    flushRaw();
    inRaw_ = true;
    appendRaw(byte);
  } else if (byte == 0xF7) {
    abandonPending();
    appendRaw(byte);
    flushRaw();
    inRaw_ = false;
  } else if (byte & 0x80) {
    abandonPending();
    flushRaw();
    inRaw_ = false;
    channelStatus_ = byte < 0xF0;
    encode(byte);
  } else if (inRaw_) {
    appendRaw(byte);
  } else if (pendingLength_ > 0 || runningStatus_) {
    encode(byte);
  } else {
    inRaw_ = true;
    appendRaw(byte);
  }
}

void EventWriter::finish() {
  abandonPending();
  flushRaw();
}

}  // namespace alsa
