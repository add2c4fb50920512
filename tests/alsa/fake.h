// An in-memory ALSA sequencer, linked in the place of alsa-lib (README.md).
// The tests set up the world through this header: programs and their ports,
// kernel clients with and without a card, subscriptions made and undone by
// others; time runs only when the service waits or a test moves it on.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "midi/alsa/pacer.h"
#include "midi/alsa/sequencer.h"

namespace fakeAlsa {

using alsa::Clock;

struct Address {
  int client;
  int port;
  auto operator<=>(const Address&) const = default;
};

// An event on its way or in a queue, with its data: a variable-length
// event's; once in a program's queue, the bytes any event stands for.
struct Event {
  snd_seq_event_t header;
  std::vector<std::uint8_t> data;
};

struct Port {
  enum Kind { application, virmidi, hardware, through, announce } kind = application;
  std::string name;
  unsigned caps = 0;
  unsigned type = 0;
  int serial = 0;  // a port made again at the same address is another port
  // Raw MIDI: the buffer behind a virmidi port's raw input side (read by a
  // program) or a hardware port's output (taken by its wire).
  int rawDevice = 0;
  long rawSize = 4096;
  std::deque<std::uint8_t> raw;
  long rawTaken = 0;
  double rawRate = 3125;  // bytes a second; 0: not read for now
  double rawCredit = 0;
  long rawDropped = 0;  // bytes that found no room
  // A virmidi port's raw side is open (a program reads it); closed, the
  // kernel drops what the port is sent and /proc shows no buffer.
  bool rawOpen = true;
  // The kernel's decoder of events into the raw buffer's bytes, which keeps
  // the status it last wrote for running status: a virmidi port's belongs
  // to the reader of its raw side, a hardware port's to the port.
  std::shared_ptr<snd_midi_event_t> decoder;
};

struct Client {
  std::string name;
  bool kernel = false;
  int card = -1;
  std::map<int, Port> ports;
  // A program's input: its pool of cells and the events in it.
  long poolSize = 200;
  long used = 0;
  struct Queued {
    Event event;
    int serial;  // of the port it was sent to
    long cells;
  };
  std::deque<Queued> fifo;
  bool overflowed = false;
  int overflows = 0;          // queues the kernel emptied
  int overflowMarks = 0;      // times an event found no room and marked the queue overflowed
  double eventsPerSecond = -1;  // how fast it works through events; negative: at once
  Clock::time_point pausedUntil{};
  double readCredit = 0;
  // A program that reads through alsa-lib's input buffer takes from the
  // kernel as many whole events as the buffer's bytes hold at one read, and
  // reads again only once it has worked through them; 0: an event at a time.
  std::size_t inputBufferBytes = 0;
  // The event types it accepts (snd_seq_set_client_event_filter), all when
  // empty: the kernel refuses any other with -ENOENT.
  std::set<int> acceptedTypes;
  std::deque<Queued> taken;  // read from the kernel, not yet worked through
  // A MIDI 2.0 program: the kernel turns each legacy event it is sent into
  // UMP packets, a SysEx into one per 6 data bytes, each taking a cell.
  bool ump = false;
  int pid = 0;  // the process behind a program's client
  // alsa-lib's default input buffer: 500 events' headers.
  static constexpr std::size_t defaultInputBuffer = 500 * sizeof(snd_seq_event_t);
};

class World final : public alsa::Timekeeper {
 public:
  World();
  ~World();

  // The service as the product makes it, living in this world's time.
  alsa::Sequencer& service() { return *service_; }

  // Setting up.
  int addProgram(const std::string& name, long poolCells = 200);
  int addPort(int client, const std::string& name, unsigned caps, unsigned type, int at = -1,
              Port::Kind kind = Port::application);
  // A writable, subscribable port of a program.
  int addInputPort(int client, const std::string& name, int at = -1);
  // Midi Through (client 14, port 0), which passes events on to its
  // subscribers.
  Address addThrough();
  // snd-virmidi's port of card `card`, device 0; a program reads its raw side
  // at `bytesPerSecond`.
  Address addVirmidi(int card, double bytesPerSecond);
  // A serial port behind snd-seq-midi on card `card`, device 0, substream 0,
  // whose wire carries `bytesPerSecond`.
  Address addHardware(int card, double bytesPerSecond);
  // A program opens the raw side of a virmidi port anew: a decoder of its
  // own.
  void reopenRaw(Address port);
  // The program on a virmidi port's raw side closes or opens it.
  void setRawOpen(Address port, bool open);
  void removePort(Address port);
  void removeClient(int client);
  void setCaps(Address port, unsigned caps);
  // A program makes or undoes a subscription; `by` is the client asking,
  // which needs no permission for a port of its own. The kernel tells every
  // listener to announcements, and puts a notice in the queue of each end
  // that is a program other than the one asking.
  int subscribe(Address sender, Address dest, int by = -1);
  int unsubscribe(Address sender, Address dest, int by = -1);
  // The bridge closes its client, as when it exits.
  void closeBridge();
  void setReading(int client, double eventsPerSecond, Clock::time_point pausedUntil = {});
  // Another sender's events in a program's pool.
  void occupy(int client, long cells);
  void release(int client, long cells);
  // The bridge's input queue for announcements, in cells.
  long ownInputCells = 200;
  // alsa-lib's output buffer.
  std::size_t outputBufferSize = 16384;
  // Opens that read alsa-lib's whole configuration.
  int openedWithSystemConfiguration = 0;

  // What reached each port from the bridge, by serial: a program's as it
  // read it, a raw port's as its raw side or wire took it.
  const std::vector<std::uint8_t>& received(int serial) { return received_[serial]; }
  // When: the count of bytes received after each event, and the time.
  struct Arrival {
    std::size_t bytes;
    Clock::time_point at;
  };
  const std::vector<Arrival>& arrivals(int serial) { return arrivals_[serial]; }
  // What each event put into a raw port's buffer, by serial, its status
  // spelled out: a raw side's reader sees no events, and this tells where
  // one ended and the next began.
  const std::vector<std::vector<std::uint8_t>>& rawEvents(int serial) { return rawEvents_[serial]; }
  // The serial of the port now at that address; 0 where there is none.
  int serialOf(Address port) const;
  Port* port(Address address);
  Client* client(int number);
  int ownClient() const { return own; }
  // Bytes in the bridge's alsa-lib output buffer, not yet written.
  std::size_t outputPending() const;
  snd_seq_t* bridgeHandle = nullptr;
  // Announcements the kernel could not queue for the bridge.
  int announcementsLost() const { return lostAnnouncements_; }

  // Time: runs the world until `until`, readers and wires included.
  Clock::time_point now() override { return now_; }
  void sleepUntil(Clock::time_point until) override;
  void advance(Clock::duration time) { run(now_ + time); }
  // Runs until every program has read and every raw buffer is empty, or
  // for at most `longest`.
  void settle(Clock::duration longest);
  // Called at every wait of the service: the main loop's turn, another
  // program's move.
  std::function<void()> onWait;
  Clock::duration longestWait{};
  // The main loop's turn, taken whenever its poll would wake: an
  // announcement reaches the bridge while no call of the service is under
  // way, or as time runs once announcements wait, the wait its last turn
  // set has ended, or the reader has rung the wake pipe.
  std::function<void()> mainLoop;
  // Every turn of the main loop, the model's or one a test takes, hands on
  // what the service's turn returned: when its poll is next to time out.
  void mainLoopWaitsUntil(Clock::time_point at) { mainLoopWakesAt_ = at; }
  // The read end of the pipe the bridge made as it opened, which the reader
  // rings to wake the main loop sooner; -1 until then.
  int wakeFd = -1;
  // Calls of the service into the sequencer under way: the main loop waits
  // for the service's lock meanwhile.
  int inService = 0;
  // Called once, then forgotten, as the kernel is about to deliver the
  // bridge's next write: another program's move at the worst moment.
  std::function<void()> beforeDelivery;
  // For the bridge's side of alsa-lib.
  std::map<int, Client> clients;
  std::set<std::pair<Address, Address>> subscriptions;
  int own = -1;
  // Kernel delivery of one event from the bridge; 0 or a negative error.
  int deliver(const Event& event);
  void announce(int type, Address a, Address b = {});
  void run(Clock::time_point until);
  std::string procText(int card, int device);
  std::string substreamName(int card, int device, int substream);

 private:
  Address addRawClient(int card, const std::string& clientName, const std::string& portName, unsigned type,
                       Port::Kind kind, double bytesPerSecond);
  void readPrograms(Clock::duration step, Clock::time_point at);
  void mainLoopTurn(bool announced);
  bool wakeRung();
  void enqueue(Client& client, const Event& event, int& result);
  // The kernel's notice of a subscription to the port's owner, a program.
  void notify(Address owner, int type, Address sender, Address dest);
  void receive(int serial, const std::vector<std::uint8_t>& bytes);
  void closeIfUnused(Address port);
  bool hasSubscribers(Address port) const;
  bool thirdPartyRefused(Address sender, Address dest, int by);
  void toRaw(Port& port, const Event& event);

  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(100);
  bool inMainLoop_ = false;
  // As the product's main loop starts: waiting only for announcements and
  // the pipe.
  Clock::time_point mainLoopWakesAt_ = Clock::time_point::max();
  // What the pipe was last seen to hold. Only the service rings or empties
  // it, and it runs before time runs and in the main loop's turns: the pipe
  // is looked at again only after those.
  std::optional<bool> rung_;
  int nextSerial_ = 1;
  int nextPid_ = 1000;
  int lostAnnouncements_ = 0;
  std::map<int, std::vector<std::uint8_t>> received_;
  std::map<int, std::vector<Arrival>> arrivals_;
  std::map<int, std::vector<std::vector<std::uint8_t>>> rawEvents_;
  std::unique_ptr<alsa::Sequencer> service_;
};

// The world the alsa-lib functions act on; a fresh one for each case.
World& world();
void reset();

}  // namespace fakeAlsa
