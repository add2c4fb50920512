// The bridge's one connection to the ALSA sequencer and everything that hangs
// off it: the handle and its lock, the destination list, the subscriptions,
// the MIDI encoder, and the pacer.
#pragma once

#include <alsa/asoundlib.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "midi/alsa/event_writer.h"
#include "midi/alsa/pacer.h"
#include "midi/service.h"

namespace alsa {

// A destination as last listed, with the names told on the way, so that a
// scan asks for no name again.
struct Listed {
  MIDIEndpointRef endpoint;
  std::string portName;
  std::string clientName;
};

inline MIDIEndpointRef endpointOf(int client, int port) { return static_cast<MIDIEndpointRef>(client << 8 | port); }
inline int clientOf(MIDIEndpointRef endpoint) { return static_cast<int>(endpoint >> 8); }
inline int portOf(MIDIEndpointRef endpoint) { return static_cast<int>(endpoint & 0xff); }

// alsa-lib does not promise that one handle may be used from two threads at
// once, so every public operation holds `lock_` while it uses the handle. The
// one place that lets go of it in the middle of an operation is waitUntil,
// where the pacer waits for a receiver: the main loop may need the handle
// meanwhile to take in an announcement.
class Sequencer final : PacerWorld, EventSink {
 public:
  // Opens the sequencer as a client of that name, listening to the System
  // Announce port, and lists the destinations. 0, or a negative error.
  int open(const char* name);
  // The port the bridge sends from; its number, or a negative error.
  int createOutputPort(const char* name);
  int client() const { return ownClient_; }

  // The destinations in order of client and port: the ports other software
  // may write and subscribe to, outside the system client and our own. The
  // list is kept until an announcement says clients or ports changed.
  std::vector<Listed> destinations();
  // Names asked of the sequencer; empty when the port or client is gone.
  std::string portName(MIDIEndpointRef endpoint);
  std::string clientName(MIDIEndpointRef endpoint);

  // Turns the list's bytes into events for the destination and queues them,
  // each once its receiver has room; they reach the sequencer together, in
  // flushSends or when alsa-lib's output buffer fills.
  void send(int sourcePort, MIDIEndpointRef destination, const midi::PacketList* list);
  // Writes out the queued events, in order.
  void flushSends();
  // At exit: the queued events, then the wait for hardware wires.
  void finish();

  // Waits for announcements for the rest of the process and hands each to
  // the handler, without the lock, since the handler takes the resolver's.
  [[noreturn]] void deliverAnnouncements(midi::NotificationHandler handler);

 private:
  // PacerWorld
  Clock::time_point now() override { return Clock::now(); }
  void waitUntil(Clock::time_point until) override;
  Room roomIn(const Queue& queue) override;
  std::vector<Queue> queuesBehind(int client, int port) override;
  // EventSink
  void write(snd_seq_event_t& event) override;

  void flushSendsUnderLock();
  void list();
  bool announcementWaiting();
  void subscribe(int sourcePort, MIDIEndpointRef destination);
  void takeAnnouncements(std::vector<std::int32_t>& ids);
  void collectQueues(int client, int port, bool forwarded, std::vector<Queue>& queues);
  void sendRefused(std::vector<std::vector<unsigned char>>& held);

  std::mutex lock_;
  snd_seq_t* handle_ = nullptr;
  int fd_ = -1;
  int ownClient_ = -1;
  snd_midi_event_t* encoder_ = nullptr;
  std::vector<Listed> destinations_;
  bool listCurrent_ = false;
  // Destinations our output port is subscribed to: a port of a kernel driver
  // ignores events from senders that are not.
  std::unordered_set<MIDIEndpointRef> subscribed_;
  Pacer pacer_{*this};
};

// The one sequencer, made on first use and never destroyed: the process exits
// from the reader while the main loop may still be using it.
Sequencer& sequencer();

}  // namespace alsa
