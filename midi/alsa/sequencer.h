// The bridge's one connection to the ALSA sequencer and everything that hangs
// off it. One class owns the state; its parts live in files of their own:
// sequencer.cpp (the client, its ports and its lock), destinations.cpp (the
// destination list and names), subscriptions.cpp, output.cpp (events queued,
// paced, written out, and refusals) and announcements.cpp.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "midi/alsa/address.h"
#include "midi/alsa/event_writer.h"
#include "midi/alsa/pacer.h"
#include "midi/service.h"

namespace alsa {

// A destination as last listed, with the names told on the way, so that a
// scan asks for no name again.
struct Destination {
  MIDIEndpointRef endpoint;
  std::string portName;
  std::string clientName;
};

// alsa-lib does not promise that one handle may be used from two threads at
// once, so every public operation holds `lock_` while it uses the handle. The
// one place that lets go of it in the middle of an operation is waitUntil,
// where the pacer waits for a receiver: the main loop may need the handle
// meanwhile to take in an announcement.
class Sequencer final : PacerWorld, EventSink {
 public:
  explicit Sequencer(Timekeeper& time) : time_(time) {}
  // The product's is never destroyed; a test's is, with its model.
  ~Sequencer();
  Sequencer(const Sequencer&) = delete;
  Sequencer& operator=(const Sequencer&) = delete;

  // Opens the sequencer as a client of that name, listening to the System
  // Announce port, and lists the destinations. 0, or a negative error.
  int open(const char* name);
  // The port the bridge sends from; its number, or a negative error.
  int createOutputPort(const char* name);
  int client() const { return ownClient_; }

  // Lists the destinations again if an announcement says clients or ports
  // changed, and returns how many there are: the ports other software may
  // write and subscribe to, outside the system client and our own, in order
  // of client and port. The list stays as it is until the next count.
  std::size_t countDestinations();
  // The destination at that place in the list; 0 past its end.
  MIDIEndpointRef destinationAt(std::size_t index);
  // Names as listed, or else asked of the sequencer; empty when the port or
  // client is gone.
  std::string portName(MIDIEndpointRef endpoint);
  std::string clientName(MIDIEndpointRef endpoint);

  // Turns a whole message, or a piece the sender's framer passed through,
  // into an event for the destination and queues it once its receiver has
  // room; events reach the sequencer together, in flushSends or when
  // alsa-lib's output buffer fills.
  enum class Piece { message, passThrough };
  void queuePaced(int sourcePort, MIDIEndpointRef destination, std::span<const std::uint8_t> piece, Piece kind);
  // Writes out the queued events, in order.
  void flushSends();
  // At exit: the queued events, then the wait for hardware wires.
  void finish();

  // Waits for announcements for the rest of the process and hands each
  // change to the handler.
  [[noreturn]] void deliverAnnouncements(midi::NotificationHandler handler);
  // One turn of that loop without its wait: takes what has come and tells
  // the handler, without the lock, since the handler takes the resolver's.
  void deliverWaitingAnnouncements(midi::NotificationHandler handler);

 private:
  // PacerWorld
  Clock::time_point now() override { return time_.now(); }
  void waitUntil(Clock::time_point until) override;
  Room roomIn(const Queue& queue) override;
  std::vector<Queue> queuesBehind(int client, int port) override;
  // EventSink: an event goes into alsa-lib's output buffer once the pacer
  // finds room for it.
  void write(snd_seq_event_t& event) override;

  // destinations.cpp
  void list();
  const Destination* listed(MIDIEndpointRef endpoint) const;
  // subscriptions.cpp
  void subscribe(MIDIEndpointRef destination);
  void resubscribeBuffered();
  void noteUnsubscribed(const snd_seq_event_t& announcement);
  // output.cpp
  void buffer(snd_seq_event_t& event);
  void flushSendsUnderLock();
  bool passesEventsOn(MIDIEndpointRef destination);
  void handleRefused(std::vector<unsigned char>& bytes, int result);
  void collectQueues(int client, int port, bool forwarded, std::vector<Queue>& queues);
  // announcements.cpp
  void takeAnnouncements();

  Timekeeper& time_;
  std::mutex lock_;
  snd_seq_t* handle_ = nullptr;
  int fd_ = -1;
  int ownClient_ = -1;
  int sourcePort_ = -1;
  MIDIEndpointRef destination_ = 0;  // the one queuePaced is writing to
  snd_midi_event_t* encoder_ = nullptr;

  std::vector<Destination> destinations_;
  std::unordered_map<MIDIEndpointRef, std::size_t> destinationIndex_;
  bool listCurrent_ = false;

  // Destinations our output port is subscribed to, as far as announcements
  // tell: a port of a kernel driver ignores or refuses events from senders
  // that are not.
  std::unordered_set<MIDIEndpointRef> subscribed_;
  // Destinations of events in alsa-lib's output buffer.
  std::unordered_set<MIDIEndpointRef> buffered_;

  // Events taken out of the output buffer behind a refused one, each with
  // its data, to go on in order once the refused one is dealt with.
  std::deque<std::vector<unsigned char>> held_;
  bool handlingRefusal_ = false;

  // Setup changes taken in by the reader, for the main loop to tell, and
  // the pipe that wakes it for them.
  int untoldChanges_ = 0;
  int wake_[2] = {-1, -1};

  Pacer pacer_{*this};
};

// The one sequencer, made on first use and never destroyed: the process exits
// from the reader while the main loop may still be using it. The product's
// lives by the steady clock (system.cpp); tests put a model's in its place.
Sequencer& sequencer();

}  // namespace alsa
