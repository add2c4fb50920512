// Seeded schedules of commands and of what other programs do, run through
// the real ALSA service and the sender over the in-memory sequencer, with
// what must always hold checked after each. A failure prints its seed;
// VELLODAR_ALSA_SEED=<seed> replays that one schedule, and
// VELLODAR_ALSA_SCHEDULES=<n> sets how many run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "midi/alsa/sequencer.h"
#include "midi/sender.h"
#include "midi/service.h"
#include "tests/alsa/fake.h"

namespace {

using namespace std::chrono_literals;
using fakeAlsa::Address;
using fakeAlsa::Clock;

// Exit: what is held for the slowest receiver (a raw port at 1,000 bytes a
// second, or a program paused and then reading 60 events a second), and the
// wait for the serial port's wire.
constexpr Clock::duration finishBound = 60s;
// One sleep: the exit wait for what a full buffer holds, at twice its time.
constexpr Clock::duration longestSleep = 4s;
// A message to a program that reads at once arrives within this of the send
// that handed it over, whatever other destinations hold.
constexpr Clock::duration fastBound = 50ms;

// The most bytes a message's events take held: a SysEx in events of at most
// 256 bytes, a channel message in an event without data, each with its
// header and length.
std::size_t heldBytesOf(const std::vector<std::uint8_t>& bytes, bool sysEx, int events) {
  constexpr std::size_t record = sizeof(std::uint32_t) + sizeof(snd_seq_event_t);
  return sysEx ? bytes.size() + record * ((bytes.size() + 255) / 256) : record * static_cast<std::size_t>(events);
}

void rescan(const midi::Notification&) { midi::destinationCount(); }

// What a receiver on a MIDI wire makes of `bytes`: their messages, each with
// its status, as alsa-lib's encoder reads a byte stream (running status
// included) and its decoder spells each event out again. A raw port's
// buffer holds what the kernel's decoder wrote, a repeated status left out,
// from whatever the bridge was given; the two must mean the same.
std::vector<std::uint8_t> heard(const std::vector<std::uint8_t>& bytes) {
  snd_midi_event_t* reader = nullptr;
  snd_midi_event_t* writer = nullptr;
  if (snd_midi_event_new(256, &reader) < 0 || snd_midi_event_new(16, &writer) < 0) std::abort();
  snd_midi_event_no_status(writer, 1);
  std::vector<std::uint8_t> messages;
  for (const std::uint8_t byte : bytes) {
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    if (snd_midi_event_encode_byte(reader, byte, &event) != 1) continue;
    if (event.type == SND_SEQ_EVENT_SYSEX) {
      const auto* data = static_cast<const std::uint8_t*>(event.data.ext.ptr);
      messages.insert(messages.end(), data, data + event.data.ext.len);
      continue;
    }
    unsigned char spelled[16];
    const long length = snd_midi_event_decode(writer, spelled, sizeof spelled, &event);
    if (length > 0) messages.insert(messages.end(), spelled, spelled + length);
  }
  snd_midi_event_free(reader);
  snd_midi_event_free(writer);
  return messages;
}

class Schedule {
 public:
  explicit Schedule(std::uint64_t seed) : random_(seed) {}

  // Runs the schedule; empty when everything held, else what did not.
  std::string run();

 private:
  struct Target {
    Address address;
    const char* kind;
    int program = -1;  // its client, for a program's port
    bool recreatable = false;
    bool fast = false;  // reads each event as it comes, never pausing
    bool gone = false;  // its program exited: another may take its address
  };

  int chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(random_) < percent; }
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  void addProgramTarget();
  void disturb();
  void mainLoopTurn() { w_.service().deliverWaitingAnnouncements(rescan); }
  void sendOne();
  // A move may add moves.
  void runDueMoves() {
    for (std::size_t i = 0; i < moves_.size(); ++i)
      if (!moves_[i].done && moves_[i].at <= w_.now()) {
        moves_[i].done = true;
        const std::function<void()> act = moves_[i].act;
        act();
      }
  }
  void exempt(Address a) { exempt_.insert(w_.serialOf(a)); }
  void fail(const std::string& what) {
    if (failure_.empty()) failure_ = what;
  }

  std::mt19937_64 random_;
  fakeAlsa::World& w_ = (fakeAlsa::reset(), fakeAlsa::world());
  std::vector<Target> targets_;
  std::vector<Address> throughReaders_;
  Address own_{};
  std::map<int, std::vector<std::uint8_t>> expected_;  // by port serial
  std::set<int> sentTo_;                               // serials sent to
  // Events on their way when a port goes reach one made again at its
  // address: that is where they were sent.
  std::set<Address> sentToAddress_;
  std::map<int, Address> addressOf_;  // by port serial
  std::set<int> exempt_;  // ports another program disturbed
  std::set<int> overfilled_;  // programs whose pool another sender filled
  // Messages to programs that read at once: the port, the bytes it must
  // have received with the message, and when the send returned.
  struct Due {
    int serial;
    std::size_t bytes;
    Clock::time_point sentAt;
  };
  std::vector<Due> due_;
  std::size_t bound_ = 16 << 20;
  // Other programs' moves during waits, at set times.
  struct Move {
    Clock::time_point at;
    std::function<void()> act;
    bool done = false;
  };
  std::vector<Move> moves_;
  std::map<int, int> occupied_;
  std::map<int, const char*> kindOf_;  // by port serial  // cells another sender holds, by program
  int messages_ = 0;
  bool inWait_ = false;
  std::string failure_;
};

void Schedule::addProgramTarget() {
  // Programs may ask for a smaller pool than the kernel's default.
  const int program = w_.addProgram("Program " + std::to_string(targets_.size()), chance(50) ? 200 : between(24, 200));
  const Address in{program, w_.addInputPort(program, "In")};
  // Fast, slow, reading through alsa-lib's input buffer (the kernel's queue
  // taken in bulk, then worked through slowly), or not reading for a while:
  // every one gets everything.
  bool fast = false;
  switch (between(0, 3)) {
    case 0:
      fast = true;
      break;
    case 1:
      w_.setReading(program, between(60, 2000));
      break;
    case 2:
      w_.client(program)->inputBufferBytes = chance(50) ? fakeAlsa::Client::defaultInputBuffer : between(300, 14000);
      w_.setReading(program, between(2, 400), w_.now() + std::chrono::milliseconds(between(0, 2000)));
      break;
    default:
      w_.setReading(program, chance(50) ? -1 : between(60, 2000), w_.now() + std::chrono::milliseconds(between(0, 3000)));
  }
  targets_.push_back({in, "program", program, true, fast});
  addressOf_[w_.serialOf(in)] = in;
}

void Schedule::sendOne() {
  const Target target = targets_[between(0, static_cast<int>(targets_.size()) - 1)];
  const int n = ++messages_;
  std::vector<std::uint8_t> bytes;
  int events = 0;
  const bool channel = chance(30);
  if (channel) {
    // Channel messages, each an event of its own through alsa-lib's encoder:
    // notes and controllers of three bytes, program changes of two.
    for (int count = between(1, 40); count > 0; --count, ++events) {
      const auto channel = static_cast<std::uint8_t>(between(0, 15));
      const auto data = static_cast<std::uint8_t>((n * 5 + count) & 0x7F);
      switch (between(0, 2)) {
        case 0: bytes.insert(bytes.end(), {static_cast<std::uint8_t>(0x90 | channel), data, 0x40}); break;
        case 1: bytes.insert(bytes.end(), {static_cast<std::uint8_t>(0xB0 | channel), 0x07, data}); break;
        default: bytes.insert(bytes.end(), {static_cast<std::uint8_t>(0xC0 | channel), data});
      }
    }
  } else {
    bytes.resize(chance(70) ? between(2, 64) : between(65, 900));
    bytes[0] = 0xF0;
    for (std::size_t i = 1; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((n * 7 + i) & 0x7F);
    bytes.back() = 0xF7;
  }
  const std::size_t length = bytes.size();
  auto expect = [&](Address a) {
    sentToAddress_.insert(a);
    const int serial = w_.serialOf(a);
    if (serial == 0) return;
    kindOf_[serial] = a.client == target.address.client ? target.kind : "reader of Midi Through";
    sentTo_.insert(serial);
    std::vector<std::uint8_t>& e = expected_[serial];
    e.insert(e.end(), bytes.begin(), bytes.end());
  };
  // Midi Through keeps nothing: its readers get what it is sent. What is
  // sent to the address of a program that exited goes wherever the host
  // sent it.
  if (target.gone) sentToAddress_.insert(target.address);
  else if (target.address.client != 14) expect(target.address);
  if (target.address.client == 14)
    for (const Address reader : throughReaders_)
      if (w_.subscriptions.contains({target.address, reader})) expect(reader);
  const Clock::time_point start = w_.now();
  // Events in alsa-lib's output buffer come back to be held should one
  // before them be refused, each with the length it is held with.
  const std::size_t heldBefore =
      w_.service().heldBytes() + w_.outputPending() + sizeof(std::uint32_t) * w_.outputPendingEvents();
  send(bytes, alsa::endpointOf(target.address.client, target.address.port));
  // The reader waits only to push back on the host, while more than the
  // bound is held. Each event held costs its length besides.
  if (w_.now() > start && heldBefore + heldBytesOf(bytes, !channel, events) <= bound_) {
    std::ostringstream out;
    out << "a send of " << length << " bytes to " << target.kind << " held the reader "
        << std::chrono::duration<double>(w_.now() - start).count() << " s with " << heldBefore << " bytes held";
    fail(out.str());
  }
  if (const std::size_t held = w_.service().heldBytes(); held > bound_)
    fail("a send returned with " + std::to_string(held) + " bytes held, over the bound of " + std::to_string(bound_));
  if (target.fast && !target.gone && w_.serialOf(target.address) != 0)
    due_.push_back({w_.serialOf(target.address), expected_[w_.serialOf(target.address)].size(), w_.now()});
}

// Another program's move.
void Schedule::disturb() {
  const Target target = targets_[between(0, static_cast<int>(targets_.size()) - 1)];
  switch (between(0, 8)) {
    case 8:  // a program exits while messages may be held for it
      if (target.program < 0 || w_.client(target.program) == nullptr) break;
      for (const auto& [number, port] : w_.client(target.program)->ports) exempt({target.program, number});
      for (Target& t : targets_)
        if (t.program == target.program) t = {t.address, t.kind, -1, false, false, true};
      w_.removeClient(target.program);
      break;
    case 0:  // a patchbay undoes the bridge's subscription
      w_.unsubscribe(own_, target.address);
      break;
    case 7: {  // another sender fills a pool as the bridge's events are delivered:
               // refusals, and the program loses its queue
      if (target.program < 0 || w_.client(target.program) == nullptr || occupied_[target.program] > 0) break;
      const int program = target.program;
      exempt(target.address);
      overfilled_.insert(program);
      w_.beforeDelivery = [this, program] {
        if (w_.client(program) == nullptr) return;
        fakeAlsa::Client& c = *w_.client(program);
        occupied_[program] = static_cast<int>(c.poolSize - c.used);
        w_.occupy(program, occupied_[program]);
        moves_.push_back({w_.now() + std::chrono::milliseconds(between(0, 400)), [this, program] {
                            w_.release(program, occupied_[program]);
                            occupied_[program] = 0;
                          }});
      };
      break;
    }
    case 6:  // the same, as the kernel is about to deliver the bridge's next events
      if (w_.port(target.address) == nullptr || w_.port(target.address)->kind != fakeAlsa::Port::hardware) break;
      w_.beforeDelivery = [this, address = target.address] { w_.unsubscribe(own_, address); };
      break;
    case 1:  // a program's port goes, and may come back at the same address or another
      if (!target.recreatable || w_.client(target.program) == nullptr) break;
      exempt(target.address);
      w_.removePort(target.address);
      if (chance(70)) {
        const int at = chance(50) ? target.address.port : -1;
        const int port = w_.addInputPort(target.program, "In", at);
        exempt({target.program, port});
        addressOf_[w_.serialOf({target.program, port})] = {target.program, port};
        targets_.push_back({{target.program, port}, "program", target.program, true});
      }
      break;
    case 2:  // a port that no longer takes events: refusals
      if (!target.recreatable || w_.port(target.address) == nullptr) break;
      exempt(target.address);
      w_.setCaps(target.address, SND_SEQ_PORT_CAP_SUBS_WRITE);
      break;
    case 3: {  // many announcements at once: the bridge's input queue overflows
      const long cells = w_.ownInputCells;
      w_.ownInputCells = 2;
      const int other = w_.addProgram("Busy");
      for (int i = between(2, 6); i > 0; --i) w_.addPort(other, "Out", SND_SEQ_PORT_CAP_READ, 0);
      w_.ownInputCells = cells;
      break;
    }
    case 4: {  // another sender's events, within the room the pacer leaves it
      if (target.program < 0 || w_.client(target.program) == nullptr || occupied_[target.program] > 0) break;
      const int cells = between(1, std::max(1L, w_.client(target.program)->poolSize / 8 - 1));
      const int program = target.program;
      occupied_[program] = cells;
      w_.occupy(program, cells);
      moves_.push_back({w_.now() + std::chrono::milliseconds(between(0, 500)), [this, program] {
                          w_.release(program, occupied_[program]);
                          occupied_[program] = 0;
                        }});
      break;
    }
    default:  // a reader of Midi Through is disconnected from it
      if (throughReaders_.empty()) break;
      const Address reader = throughReaders_[between(0, static_cast<int>(throughReaders_.size()) - 1)];
      exempt(reader);
      w_.unsubscribe({14, 0}, reader);
  }
}

std::string Schedule::run() {
  if (chance(30)) w_.outputBufferSize = between(600, 4000);
  // What may be held before the host is pushed back on: often small enough
  // that slow receivers reach it.
  if (chance(60)) bound_ = static_cast<std::size_t>(between(512, 8192));
  for (int i = between(1, 3); i > 0; --i) addProgramTarget();
  if (chance(60)) {
    const Address virmidi = w_.addVirmidi(1, between(1500, 3125));
    targets_.push_back({virmidi, "virtual raw port"});
    // Another program subscribed to it: it then passes on every sender's
    // events, the bridge's too while its own subscription is undone.
    if (chance(30)) {
      const int other = w_.addProgram("Keyboard");
      w_.subscribe({other, w_.addPort(other, "Out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ, 0)}, virmidi, other);
    }
  }
  if (chance(60)) targets_.push_back({w_.addHardware(2, chance(50) ? 3125 : between(1000, 3125)), "serial port"});
  if (chance(50)) {
    const Address through = w_.addThrough();
    for (int i = between(1, 2); i > 0; --i) {
      const int program = w_.addProgram("Through reader");
      const Address in{program, w_.addInputPort(program, "In")};
      if (chance(50)) w_.setReading(program, between(100, 2000));
      w_.subscribe(through, in);
      throughReaders_.push_back(in);
    }
    targets_.push_back({through, "Midi Through"});
  }
  if (midi::clientCreate("Vellodar", rescan, &client) != 0 || midi::outputPortCreate(client, "Vellodar SysEx", &outPort) != 0)
    return "the bridge did not start";
  own_ = {alsa::clientOf(outPort), alsa::portOf(outPort)};
  w_.service().setHeldBound(bound_);

  // Other programs' moves while the reader waits, at set times, and the
  // main loop's turns.
  const int commands = between(3, 25);
  for (int i = between(0, 4); i > 0; --i)
    moves_.push_back({w_.now() + std::chrono::milliseconds(between(0, 3000)), [this] { disturb(); }});
  w_.mainLoop = [this] { mainLoopTurn(); };
  w_.onWait = [this] {
    if (inWait_) return;
    inWait_ = true;
    runDueMoves();
    if (chance(20)) mainLoopTurn();
    inWait_ = false;
  };
  for (int i = 0; i < commands; ++i) {
    sendOne();
    if (chance(15)) disturb();
    if (chance(30)) mainLoopTurn();
    runDueMoves();
    // The host pauses: the reader hands on what it holds first.
    if (chance(40)) {
      midi::flushSends();
      w_.advance(std::chrono::milliseconds(between(0, 300)));
    }
  }
  // End of input.
  midi::flushSends();
  const Clock::time_point exitStart = w_.now();
  w_.service().finish();
  if (w_.now() - exitStart > finishBound) fail("the exit wait went past its bound");
  if (w_.longestWait > longestSleep) fail("one wait went past its bound");
  for (const Target& t : targets_)
    if (fakeAlsa::Port* p = w_.port(t.address); p != nullptr && p->kind == fakeAlsa::Port::hardware && !p->raw.empty())
      fail("exit came before the serial port's buffer was taken by its driver (" + std::to_string(p->raw.size()) +
           " bytes left, " + std::to_string(std::chrono::duration<double>(w_.now() - exitStart).count()) + " s)");
  w_.onWait = nullptr;
  w_.mainLoop = nullptr;
  // The process ends: the kernel tells each program the bridge was
  // subscribed to, in its queue. What the kernel took is read to its end,
  // by the slowest reader too: a thousand events at two a second.
  w_.closeBridge();
  w_.settle(600s);

  for (const auto& [number, c] : w_.clients)
    if (!c.kernel && number != w_.own && !overfilled_.contains(number) && c.overflowMarks > 0)
      fail(c.name + "'s queue overflowed " + std::to_string(c.overflowMarks) + " times");
  for (const Target& t : targets_)
    if (const fakeAlsa::Port* p = w_.port(t.address); p != nullptr && p->rawDropped > 0)
      fail(std::string(t.kind) + " dropped " + std::to_string(p->rawDropped) + " bytes that found no room");
  for (const Due& due : due_) {
    if (exempt_.contains(due.serial)) continue;
    const std::vector<fakeAlsa::World::Arrival>& arrivals = w_.arrivals(due.serial);
    const auto arrived = std::find_if(arrivals.begin(), arrivals.end(), [&](const auto& a) { return a.bytes >= due.bytes; });
    if (arrived == arrivals.end() || arrived->at - due.sentAt > fastBound) {
      std::ostringstream out;
      out << "a message to a program that reads at once (port serial " << due.serial << ") ";
      if (arrived == arrivals.end()) out << "never arrived (" << due.bytes << " bytes due, " << (arrivals.empty() ? 0 : arrivals.back().bytes) << " came)";
      else out << "arrived " << std::chrono::duration<double>(arrived->at - due.sentAt).count() << " s after its send";
      fail(out.str());
      break;
    }
  }
  for (int serial = 1; serial < 512; ++serial) {
    const std::vector<std::uint8_t>& got = w_.received(serial);
    if (!sentTo_.contains(serial)) {
      const auto address = addressOf_.find(serial);
      if (!got.empty() && (address == addressOf_.end() || !sentToAddress_.contains(address->second)))
        fail("a port the bridge never sent to (serial " + std::to_string(serial) + ", " +
             (address == addressOf_.end() ? std::string("no target") : std::to_string(address->second.client) + ":" + std::to_string(address->second.port)) +
             ") got " + std::to_string(got.size()) + " bytes");
      continue;
    }
    if (exempt_.contains(serial)) continue;
    const std::string_view kind = kindOf_[serial];
    const bool raw = kind == "virtual raw port" || kind == "serial port";
    if (raw ? heard(got) != heard(expected_[serial]) : got != expected_[serial]) {
      std::ostringstream out;
      out << kindOf_[serial] << " (port serial " << serial << ") got " << got.size() << " bytes of " << expected_[serial].size()
          << (got.size() == expected_[serial].size() ? ", in another order or changed" : "");
      fail(out.str());
    }
  }
  return failure_;
}

std::uint64_t fromEnvironment(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtoull(value, nullptr, 10) : fallback;
}

TEST(AlsaSimulation, EveryScheduleDeliversEachMessageOnceInOrderWithinItsBounds) {
  const char* replay = std::getenv("VELLODAR_ALSA_SEED");
  const std::uint64_t first = fromEnvironment("VELLODAR_ALSA_SEED", 1);
  const std::uint64_t count = replay != nullptr ? 1 : fromEnvironment("VELLODAR_ALSA_SCHEDULES", 10000);
  int failures = 0;
  for (std::uint64_t seed = first; seed < first + count && failures < 5; ++seed) {
    const std::string failure = Schedule(seed).run();
    if (!failure.empty()) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << ": " << failure << " (replay: VELLODAR_ALSA_SEED=" << seed << ")";
    }
  }
}

}  // namespace
