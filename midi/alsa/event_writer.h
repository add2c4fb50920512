// Turns a piece the sender's framer cut into a sequencer event for one
// destination. It writes nothing: the caller decides where the event goes.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <span>

namespace alsa {

// A whole message with its status byte becomes its own event type through
// alsa-lib's encoder, so software synthesizers understand it; where the
// encoder makes none of it, the bytes pass through. Each message spells out
// its status, so the encoder carries nothing from one to the next.
snd_seq_event_t messageEvent(snd_midi_event_t* encoder, std::span<const std::uint8_t> bytes);

// What the framer passes through (SysEx, and bytes that form no message)
// becomes a SysEx event, at most 256 bytes, as it came, so a raw MIDI port
// still puts it out unchanged. The event points into `bytes`.
snd_seq_event_t passThroughEvent(std::span<const std::uint8_t> bytes);

// Addressed from the bridge's port to the destination alone, at once.
void address(snd_seq_event_t& event, int sourcePort, int destClient, int destPort);

}  // namespace alsa
