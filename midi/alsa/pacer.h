// Pacing of the ALSA service's events, for service_alsa.cpp alone.
//
// The sequencer drops what a receiver has no room for and seldom tells the
// sender: a user client whose input queue overflows loses the whole queue,
// and a raw MIDI port (hardware through snd-seq-midi, or snd-virmidi) drops
// what does not fit in its 4 KiB buffer without a word. So before each event
// the service makes sure every buffer the event will land in has room for it,
// waiting while the receiver drains.
#pragma once

#include <alsa/asoundlib.h>

#include <mutex>

namespace alsaPacing {

// Remembers the handle, the lock that guards it, and how to write out the
// events the service holds back, which is done before a receiver is asked
// for its room. Every call below is made with that lock held, and lets go of
// it while it waits.
void start(snd_seq_t* seq, std::mutex* seqLock, void (*flush)());

// Returns once the event's destination has room for it, or once the
// receiver has made no progress for a second (and then at once for that
// receiver until it makes room again). Returns how many of a variable-length
// event's bytes may go now: all of them, or, where the event lands in a raw
// MIDI port's buffer, as many as there is room for, at least one. The caller
// sends those as an event of their own and asks again for the rest.
std::size_t makeRoom(const snd_seq_event_t& event);

// The sequencer refused an event for want of room in a program's input
// queue, which another sender took: waits until the queue has room for it
// again. Returns false for a receiver given up on, whose event is dropped.
bool awaitRoom(const snd_seq_event_t& event);

// Waits until every hardware MIDI port written to has put its bytes on the
// wire, as far as can be told: its buffer empty, and time enough for the
// bytes its driver took to leave at 3,125 bytes a second. Some drivers
// discard what they hold when the port closes, which exiting does.
void drain();

// Clients, ports or subscriptions changed: what lies behind a destination is
// looked up again.
void forgetDestinations();

}  // namespace alsaPacing
