// Seeded schedules of commands and of what other programs do, run through
// the real command reader, resolver, sender and ALSA service over the
// in-memory sequencer, with what must always hold checked after each. A
// failure prints its seed; VELLODAR_ALSA_SEED=<seed> replays that one
// schedule, and VELLODAR_ALSA_SCHEDULES=<n> sets how many run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/reader.h"
#include "midi/alsa/sequencer.h"
#include "midi/resolver.h"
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
// At exit, a receiver that takes nothing is given up on once it has taken
// nothing for this long, and not before.
constexpr Clock::duration exitPatience = 30s;
// Where nobody is given up on, the exit ends this soon after the last thing
// a receiver took, or a destination went: the looks at what is held, and a
// wire's last bytes.
constexpr Clock::duration exitSlack = 2s;

// The most bytes a message's pieces take held: a SysEx in pieces of at most
// 256 bytes, a channel message in one of at most 3, each with its kind and
// length.
std::size_t heldBytesOf(const std::vector<std::uint8_t>& bytes, bool sysEx, int events) {
  constexpr std::size_t header = 2;
  return sysEx ? bytes.size() + header * ((bytes.size() + 255) / 256) : (header + 3) * static_cast<std::size_t>(events);
}

// A SysEx data byte that differs from message to message and along one, so
// that any run of a few bytes is found in one place only.
std::uint8_t dataByte(std::uint64_t message, std::uint64_t at) {
  std::uint64_t z = message * 0x9E3779B97F4A7C15ull + at * 0xBF58476D1CE4E5B9ull + 1;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::uint8_t>((z ^ (z >> 31)) & 0x7F);
}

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

using Units = std::vector<std::vector<std::uint8_t>>;

// Each unit (an event as the port took it) must be a run of what was meant
// for the port, each after the one before: whatever was lost is left out,
// but nothing comes twice, out of order, or from elsewhere. The first unit
// that is not, or none.
std::optional<std::size_t> firstStray(const Units& units, const std::vector<std::uint8_t>& meant) {
  auto from = meant.begin();
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i].empty()) continue;
    const auto found = std::search(from, meant.end(), units[i].begin(), units[i].end());
    if (found == meant.end()) return i;
    from = found + static_cast<long>(units[i].size());
  }
  return std::nullopt;
}

std::string hexOf(const std::vector<std::uint8_t>& bytes, std::size_t most = 12) {
  std::string text;
  char pair[4];
  for (std::size_t i = 0; i < bytes.size() && i < most; ++i) {
    std::snprintf(pair, sizeof pair, "%s%02X", text.empty() ? "" : " ", bytes[i]);
    text += pair;
  }
  return bytes.size() > most ? text + " ..." : text;
}

// Standard output, where the reader prints its status lines, goes to a file
// while a schedule runs, so that the host can read them.
class StatusLines {
 public:
  StatusLines() : file_(std::tmpfile()) {
    if (file_ == nullptr) std::abort();
  }
  ~StatusLines() { std::fclose(file_); }
  StatusLines(const StatusLines&) = delete;
  StatusLines& operator=(const StatusLines&) = delete;

  void begin() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    if (saved_ < 0 || ftruncate(fileno(file_), 0) != 0 || lseek(fileno(file_), 0, SEEK_SET) != 0 ||
        dup2(fileno(file_), STDOUT_FILENO) < 0)
      std::abort();
    taken_ = 0;
  }
  void end() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  // What was printed since the last call, as the bridge's line buffering
  // hands it on.
  std::string take() {
    std::fflush(stdout);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = pread(fileno(file_), buffer, sizeof buffer, taken_)) > 0; taken_ += got) text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }

 private:
  std::FILE* file_;
  int saved_ = -1;
  off_t taken_ = 0;
};

class Schedule {
 public:
  Schedule(std::uint64_t seed, StatusLines& status) : random_(seed), status_(status) {}

  // Runs the schedule; empty when everything held, else what did not.
  std::string run();

 private:
  struct Target {
    Address address;
    std::string name;  // its port's, which the host names it by
    const char* kind;
    int program = -1;  // its client, for a program's port
    bool recreatable = false;
    bool fast = false;    // reads each event as it comes, never pausing
    bool gone = false;    // its program exited: another may take its address
    bool stuck = false;   // takes nothing from some time on, until after the exit
    bool leaver = false;  // takes nothing, and goes while things are held for it
  };
  // A line the host wrote, as the reader is to handle it.
  struct Line {
    std::string name;
    std::vector<std::uint8_t> bytes;
    bool sysEx;
    int events;
  };

  int chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(random_) < percent; }
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  // A program with one to three ports, each a target; its reading pace and
  // pool drawn at random.
  void addProgramTarget(const std::string& prefix);
  void disturb();
  void mainLoopTurn() {
    if (!mainLoopBusy_) w_.mainLoopWaitsUntil(w_.service().deliverWaitingAnnouncements(handleNotification));
  }
  Line nextLine();
  // What the reader printed so far.
  const std::string& printed() { return printed_ += status_.take(); }
  // The host's end of the pipe: what the reader reads before each wait for
  // input, after it hands on what the service holds back.
  long hostRead(char* into, std::size_t room);
  // The reader's handling of a line, with what the host meant by it noted.
  void onLine(std::string_view text);
  static void handle(std::string_view text) { current_->onLine(text); }
  // A move may add moves.
  void runDueMoves() {
    for (std::size_t i = 0; i < moves_.size(); ++i)
      if (!moves_[i].done && moves_[i].at <= w_.now()) {
        moves_[i].done = true;
        const std::function<void()> act = moves_[i].act;
        act();
      }
  }
  void disturbed(Address a) { disturbed_.insert(w_.serialOf(a)); }
  Target* pick() { return &targets_[static_cast<std::size_t>(between(0, static_cast<int>(targets_.size()) - 1))]; }
  void fail(const std::string& what) {
    if (failure_.empty()) failure_ = what;
  }
  std::vector<std::uint8_t> meantFor(int serial) const;
  Clock::time_point lastTaken(const Target& t);
  void checkPorts();
  void checkExit(Clock::time_point exitStart, Clock::time_point exitEnd, const std::map<int, Clock::time_point>& stuckSince);

  static inline Schedule* current_ = nullptr;
  std::mt19937_64 random_;
  StatusLines& status_;
  fakeAlsa::World& w_ = (fakeAlsa::reset(), fakeAlsa::world());
  std::vector<Target> targets_;
  std::vector<Address> throughReaders_;
  int throughSerial_ = 0;
  int virmidiSerial_ = 0;
  Address own_{};
  // Every message, in the order the reader handled it, with the port its
  // name was resolved to.
  std::vector<std::pair<int, std::vector<std::uint8_t>>> meant_;
  std::map<int, std::vector<std::uint8_t>> expected_;  // the same, by port serial
  // Ports the bridge cannot tell from the one before at their address: made
  // again by the same program under the same name while the announcements
  // of both were lost. Each may get what was meant for the other.
  std::map<int, int> twins_;
  struct Remade {
    Address address;
    int before, after;  // serials
  };
  std::vector<Remade> remade_;
  void twin(int a, int b) {
    twins_[a] = b;
    twins_[b] = a;
    disturbed_.insert(a);
    disturbed_.insert(b);
  }
  std::map<int, const char*> kindOf_;  // by port serial
  std::set<int> disturbed_;            // ports another program disturbed
  std::set<int> overfilled_;           // programs whose pool another sender filled
  // The serial each name found when it was resolved last.
  std::map<std::string, int> resolvedTo_;
  std::vector<std::string> missing_;  // names that found nothing, in order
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
  std::map<int, int> occupied_;  // cells another sender holds, by program
  std::vector<Clock::time_point> departures_;  // when a destination went
  // The host's side.
  std::deque<Line> written_;  // lines the reader has yet to handle
  std::string pipe_;          // bytes it has yet to read
  int linesLeft_ = 0;
  std::string awaited_;  // a name the host waits to hear is missing before it writes on
  std::string printed_;
  int messages_ = 0;
  int channelMessages_ = 0;
  int programs_ = 0;
  bool inWait_ = false;
  bool mainLoopBusy_ = false;
  // While the main loop is busy, what is held waits for the reader.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> busy_;
  std::string failure_;
};

void Schedule::addProgramTarget(const std::string& prefix) {
  // Programs may ask for a smaller pool than the kernel's default, some for
  // one too small for a whole piece.
  const bool small = chance(8);
  // The kernel's notice of each subscription's end needs a cell of a pool
  // of a few cells too: one port there.
  const int ports = !small && chance(25) ? between(2, 3) : 1;
  const long pool = small ? between(6, 10) : chance(50) ? 200 : between(24, 200);
  const std::string name = prefix + " " + std::to_string(++programs_);
  const int program = w_.addProgram(name, pool);
  // Fast, slow, reading through alsa-lib's input buffer (the kernel's queue
  // taken in bulk, then worked through slowly), or not reading for a while:
  // every one gets everything.
  bool fast = false;
  const int pace = between(0, 3);
  // A MIDI 2.0 program takes a cell, and in the model an event, for each
  // UMP packet: not one of those that work through a few events a second.
  if (pace != 2 && chance(10)) w_.client(program)->ump = true;
  switch (pace) {
    case 0:
      fast = true;
      break;
    case 1:
      w_.setReading(program, between(60, 2000));
      break;
    case 2:
      // It works through each batch within 20 s: one that takes nothing
      // from the kernel for 30 s is given up on at exit.
      w_.client(program)->inputBufferBytes = chance(50) ? fakeAlsa::Client::defaultInputBuffer : between(300, 14000);
      w_.setReading(program, std::max<double>(between(2, 400), static_cast<double>(w_.client(program)->inputBufferBytes) / sizeof(snd_seq_event_t) / 20),
                    w_.now() + std::chrono::milliseconds(between(0, 2000)));
      break;
    default:
      w_.setReading(program, chance(50) ? -1 : between(60, 2000), w_.now() + std::chrono::milliseconds(between(0, 3000)));
  }
  // Such a pool takes a piece of a few cells at a time, and the model's
  // programs read once a millisecond: a long SysEx takes that long.
  if (small) fast = false;
  for (int i = 0; i < ports; ++i) {
    const std::string portName = name + " In " + std::to_string(i);
    const Address in{program, w_.addInputPort(program, portName)};
    targets_.push_back({in, portName, "program", program, true, fast});
    kindOf_[w_.serialOf(in)] = "program";
  }
}

// A name the host writes: mostly a destination's, by its port's name or its
// program's, at times part of one, the name of one that went, or one that
// finds nothing.
Schedule::Line Schedule::nextLine() {
  Line line;
  const int which = between(0, 99);
  const Target& target = *pick();
  if (which < 75) line.name = target.name;
  else if (which < 82) line.name = w_.client(target.address.client) != nullptr ? w_.client(target.address.client)->name : target.name;
  else if (which < 86) line.name = target.name.substr(0, target.name.size() - 2);
  else line.name = "Nowhere " + std::to_string(between(0, 3));
  const int n = ++messages_;
  line.events = 0;
  line.sysEx = !chance(30);
  if (!line.sysEx) {
    // Channel messages, each an event of its own through alsa-lib's
    // encoder: notes and controllers of three bytes, program changes of two,
    // none like another in the schedule.
    for (int count = between(1, 40); count > 0; --count, ++line.events) {
      const int k = channelMessages_++;
      const auto channel = static_cast<std::uint8_t>(k & 15);
      const auto data = static_cast<std::uint8_t>((k >> 4) & 0x7F);
      switch (between(0, 2)) {
        case 0: line.bytes.insert(line.bytes.end(), {static_cast<std::uint8_t>(0x90 | channel), data, 0x40}); break;
        case 1: line.bytes.insert(line.bytes.end(), {static_cast<std::uint8_t>(0xB0 | channel), data, 0x07}); break;
        default: line.bytes.insert(line.bytes.end(), {static_cast<std::uint8_t>(0xC0 | channel), data});
      }
    }
  } else {
    line.bytes.resize(chance(70) ? between(2, 64) : between(65, 900));
    line.bytes[0] = 0xF0;
    for (std::size_t i = 1; i < line.bytes.size(); ++i) line.bytes[i] = dataByte(static_cast<std::uint64_t>(n), i);
    line.bytes.back() = 0xF7;
  }
  return line;
}

long Schedule::hostRead(char* into, std::size_t room) {
  // The reader hands on what the service holds back before each read.
  midi::flushSends();
  if (pipe_.empty()) {
    // A host that waits for the answer to a name it knows is missing: the
    // reader has printed it by the time it waits for input again.
    if (!awaited_.empty()) {
      if (!printed().ends_with("missing: " + awaited_ + "\n"))
        fail("the reader waited for input before it printed \"missing: " + awaited_ + "\"");
      awaited_.clear();
    }
    if (linesLeft_ == 0) return 0;
    // The host pauses now and then.
    if (chance(40)) w_.advance(std::chrono::milliseconds(between(0, 300)));
    for (int lines = between(1, 4); lines > 0 && linesLeft_ > 0 && awaited_.empty(); --lines, --linesLeft_) {
      Line line = nextLine();
      pipe_ += line.name + "\t";
      for (std::size_t i = 0; i < line.bytes.size(); ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", line.bytes[i]);
        pipe_ += pair;
      }
      pipe_ += chance(10) ? "\r\n" : "\n";
      if (line.name.starts_with("Nowhere") && chance(50)) awaited_ = line.name;
      written_.push_back(std::move(line));
    }
  }
  // A pipe hands over what was written in pieces of any size.
  std::size_t count = std::min(room, pipe_.size());
  if (chance(30)) count = std::min(count, static_cast<std::size_t>(between(1, 200)));
  std::copy_n(pipe_.begin(), count, into);
  pipe_.erase(0, count);
  return static_cast<long>(count);
}

void Schedule::onLine(std::string_view text) {
  if (written_.empty()) {
    fail("the reader handled a line the host never wrote: " + std::string(text.substr(0, 40)));
    return;
  }
  const Line line = std::move(written_.front());
  written_.pop_front();
  // What the name finds now is where the host means it to go: a name the
  // resolver remembers goes where it went when it was resolved.
  if (!cache.contains(line.name)) {
    const std::optional<MIDIEndpointRef> found = destination(line.name);
    resolvedTo_[line.name] = found ? w_.serialOf({alsa::clientOf(*found), alsa::portOf(*found)}) : -1;
  }
  const int serial = resolvedTo_[line.name];
  if (serial < 0) missing_.push_back(line.name);
  auto expect = [&](int to) {
    meant_.push_back({to, line.bytes});
    std::vector<std::uint8_t>& e = expected_[to];
    e.insert(e.end(), line.bytes.begin(), line.bytes.end());
  };
  // Midi Through keeps nothing: its readers get what it is sent.
  if (serial > 0 && serial == throughSerial_) {
    for (const Address reader : throughReaders_)
      if (w_.subscriptions.contains({{14, 0}, reader})) expect(w_.serialOf(reader));
  } else if (serial > 0) {
    expect(serial);
  }
  const Clock::time_point start = w_.now();
  // What waits in alsa-lib's output buffer is still held until the kernel
  // takes it.
  const std::size_t heldOnly = w_.service().heldBytes();
  const std::size_t pendingBefore = w_.outputPending();
  const std::size_t heldBefore = heldOnly;
  handleLine(text);
  // The reader waits only to push back on the host, while more than the
  // bound is held. Each event held costs its length besides.
  if (w_.now() > start && heldBefore + heldBytesOf(line.bytes, line.sysEx, line.events) <= bound_) {
    std::ostringstream out;
    out << "a line of " << line.bytes.size() << " bytes to \"" << line.name << "\" held the reader "
        << std::chrono::duration<double>(w_.now() - start).count() << " s with " << heldBefore << " bytes held";
    fail(out.str());
  }
  // A refusal the main loop met may have handed more back: a line that
  // sends nothing (its name found nothing, or a port that went) leaves it so.
  if (const std::size_t held = w_.service().heldBytes();
      held > bound_ && (held != heldOnly || w_.outputPending() != pendingBefore))
    fail("a line returned with " + std::to_string(held) + " bytes held, over the bound of " + std::to_string(bound_));
  for (const Target& t : targets_)
    if (t.fast && !t.gone && serial > 0 && w_.serialOf(t.address) == serial)
      due_.push_back({serial, expected_[serial].size(), w_.now()});
  // Other programs act, and the main loop takes its turn, between commands.
  if (chance(15)) disturb();
  if (chance(30)) mainLoopTurn();
  runDueMoves();
}

// Another program's move.
void Schedule::disturb() {
  Target& target = *pick();
  // A receiver that stops taking, or goes, is left to do only that.
  if (target.stuck || target.leaver) return;
  const Target chosen = target;
  const int what = between(0, 11);
  switch (what) {
    case 8: {  // a program exits while messages may be held for it, and another may take its number
      if (chosen.program < 0 || w_.client(chosen.program) == nullptr) break;
      for (const auto& [number, port] : w_.client(chosen.program)->ports) disturbed({chosen.program, number});
      for (Target& t : targets_)
        if (t.program == chosen.program) {
          t.program = -1;
          t.recreatable = false;
          t.fast = false;
          t.gone = true;
        }
      w_.removeClient(chosen.program);
      departures_.push_back(w_.now());
      if (chance(60)) addProgramTarget("Newcomer");
      break;
    }
    case 0:  // a patchbay undoes the bridge's subscription
      w_.unsubscribe(own_, chosen.address);
      break;
    case 9: {  // the same while the main loop is busy for a while
      const Clock::time_point until = w_.now() + std::chrono::milliseconds(between(0, 1000));
      if (!mainLoopBusy_) busy_.push_back({w_.now(), until});
      else busy_.back().second = std::max(busy_.back().second, until);
      mainLoopBusy_ = true;
      w_.mainLoop = nullptr;
      w_.unsubscribe(own_, chosen.address);
      moves_.push_back({until, [this] {
                          if (w_.now() < busy_.back().second) return;
                          mainLoopBusy_ = false;
                          w_.mainLoop = [this] { mainLoopTurn(); };
                        }});
      break;
    }
    case 7: {  // another sender fills a pool as the bridge's events are delivered:
               // refusals, and the program loses its queue
      if (chosen.program < 0 || w_.client(chosen.program) == nullptr || occupied_[chosen.program] > 0) break;
      const int program = chosen.program;
      for (const Target& t : targets_)
        if (t.program == program) disturbed(t.address);
      overfilled_.insert(program);
      // Not a newcomer that took its number meanwhile.
      w_.beforeDelivery = [this, program, pid = w_.client(program)->pid] {
        if (w_.client(program) == nullptr || w_.client(program)->pid != pid) return;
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
      if (w_.port(chosen.address) == nullptr || w_.port(chosen.address)->kind != fakeAlsa::Port::hardware) break;
      w_.beforeDelivery = [this, address = chosen.address] { w_.unsubscribe(own_, address); };
      break;
    case 1: {  // a program's port goes, and may come back at the same address or another
      if (!chosen.recreatable || w_.client(chosen.program) == nullptr || w_.port(chosen.address) == nullptr) break;
      const int before = w_.serialOf(chosen.address);
      disturbed(chosen.address);
      w_.removePort(chosen.address);
      departures_.push_back(w_.now());
      if (chance(70)) {
        const int at = chance(50) ? chosen.address.port : -1;
        const Address made{chosen.program, w_.addInputPort(chosen.program, chosen.name, at)};
        const int serial = w_.serialOf(made);
        kindOf_[serial] = "program";
        // The kernel empties the whole queue of a program another sender
        // overfilled.
        if (overfilled_.contains(chosen.program)) disturbed(made);
        // Both announcements waiting in a queue the kernel is to empty: the
        // bridge cannot tell the two apart.
        if (made == chosen.address) {
          remade_.push_back({made, before, serial});
          if (w_.client(w_.own)->overflowed) twin(before, serial);
        }
        targets_.push_back({made, chosen.name, "program", chosen.program, true});
      }
      break;
    }
    case 2:  // a port that no longer takes events: refusals
      if (!chosen.recreatable || w_.port(chosen.address) == nullptr) break;
      disturbed(chosen.address);
      w_.setCaps(chosen.address, SND_SEQ_PORT_CAP_SUBS_WRITE);
      break;
    case 3: {  // many announcements at once: the bridge's input queue overflows
      const long cells = w_.ownInputCells;
      w_.ownInputCells = 2;
      const int other = w_.addProgram("Busy");
      for (int i = between(2, 6); i > 0; --i) w_.addPort(other, "Out", SND_SEQ_PORT_CAP_READ, 0);
      w_.ownInputCells = cells;
      // What waits in the bridge's queue now is lost with it: a port made
      // again whose going is among it cannot be told from the one before.
      if (const fakeAlsa::Client* own = w_.client(w_.own); own->overflowed)
        for (const Remade& r : remade_)
          for (const fakeAlsa::Client::Queued& q : own->fifo)
            if (q.event.header.type == SND_SEQ_EVENT_PORT_EXIT && q.event.header.data.addr.client == r.address.client &&
                q.event.header.data.addr.port == r.address.port)
              twin(r.before, r.after);
      break;
    }
    case 4: {  // another sender's events, within the room the pacer leaves it
      if (chosen.program < 0 || w_.client(chosen.program) == nullptr || occupied_[chosen.program] > 0) break;
      const int cells = between(1, std::max(1L, w_.client(chosen.program)->poolSize / 8 - 1));
      const int program = chosen.program;
      occupied_[program] = cells;
      w_.occupy(program, cells);
      moves_.push_back({w_.now() + std::chrono::milliseconds(between(0, 500)), [this, program] {
                          w_.release(program, occupied_[program]);
                          occupied_[program] = 0;
                        }});
      break;
    }
    case 10:  // a program starts: a setup change, and a name to find
      addProgramTarget("Later");
      break;
    case 11: {  // the program on a virtual raw port's raw side closes it or opens it again
      fakeAlsa::Port* p = w_.port(chosen.address);
      if (p == nullptr || p->kind != fakeAlsa::Port::virmidi) break;
      disturbed(chosen.address);
      w_.setRawOpen(chosen.address, !p->rawOpen);
      break;
    }
    default:  // a reader of Midi Through is disconnected from it
      if (throughReaders_.empty()) break;
      const Address reader = throughReaders_[static_cast<std::size_t>(between(0, static_cast<int>(throughReaders_.size()) - 1))];
      disturbed(reader);
      w_.unsubscribe({14, 0}, reader);
  }
}

// What was meant for the port, in order: with its twin's, where it has one.
std::vector<std::uint8_t> Schedule::meantFor(int serial) const {
  const auto twin = twins_.find(serial);
  if (twin == twins_.end()) {
    const auto found = expected_.find(serial);
    return found == expected_.end() ? std::vector<std::uint8_t>{} : found->second;
  }
  std::vector<std::uint8_t> bytes;
  for (const auto& [to, message] : meant_)
    if (to == serial || to == twin->second) bytes.insert(bytes.end(), message.begin(), message.end());
  return bytes;
}

// When the target's receiver last took anything: a program, from any of
// its ports; a raw port's reader, a byte.
Clock::time_point Schedule::lastTaken(const Target& t) {
  Clock::time_point last{};
  std::vector<int> serials{w_.serialOf(t.address)};
  if (t.program >= 0 && w_.client(t.program) != nullptr)
    for (const auto& [number, port] : w_.client(t.program)->ports) serials.push_back(port.serial);
  for (const int serial : serials)
    if (!w_.arrivals(serial).empty()) last = std::max(last, w_.arrivals(serial).back().at);
  return last;
}

std::string Schedule::run() {
  current_ = this;
  // The resolver's cache outlives the world it was filled in.
  handleNotification({midi::setupChanged, sizeof(midi::Notification)});
  if (chance(30)) w_.outputBufferSize = static_cast<std::size_t>(between(600, 4000));
  // What may be held before the host is pushed back on: often small enough
  // that slow receivers reach it.
  if (chance(60)) bound_ = static_cast<std::size_t>(between(512, 8192));
  for (int i = between(1, 3); i > 0; --i) addProgramTarget("Program");
  if (chance(60)) {
    const Address virmidi = w_.addVirmidi(1, between(1500, 3125));
    targets_.push_back({virmidi, w_.port(virmidi)->name, "virtual raw port"});
    virmidiSerial_ = w_.serialOf(virmidi);
    kindOf_[virmidiSerial_] = "virtual raw port";
    // Another program subscribed to it: it then passes on every sender's
    // events, the bridge's too while its own subscription is undone.
    if (chance(30)) {
      const int other = w_.addProgram("Keyboard");
      w_.subscribe({other, w_.addPort(other, "Out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ, 0)}, virmidi, other);
    }
    // Nobody has its raw side open yet.
    if (chance(10)) {
      w_.setRawOpen(virmidi, false);
      disturbed_.insert(virmidiSerial_);
    }
  }
  if (chance(60)) {
    const Address serial = w_.addHardware(2, chance(50) ? 3125 : between(1000, 3125));
    targets_.push_back({serial, w_.port(serial)->name, "serial port"});
    kindOf_[w_.serialOf(serial)] = "serial port";
  }
  if (chance(50)) {
    const Address through = w_.addThrough();
    for (int i = between(1, 2); i > 0; --i) {
      const std::string name = "Through Reader " + std::to_string(i);
      const int program = w_.addProgram(name);
      const Address in{program, w_.addInputPort(program, name + " In")};
      if (chance(50)) w_.setReading(program, between(100, 2000));
      w_.subscribe(through, in);
      // Not named by the host: what it sent to Midi Through and straight
      // to the reader would go as two destinations, each in its own order.
      throughReaders_.push_back(in);
      kindOf_[w_.serialOf(in)] = "reader of Midi Through";
    }
    targets_.push_back({through, "Midi Through Port-0", "Midi Through"});
    throughSerial_ = w_.serialOf(through);
  }
  // A receiver that stops taking for good, which only the exit's patience
  // ends (never where the bound would stop the reader for it), or one that
  // takes nothing and goes while things are held for it.
  const int special = between(0, 99);
  if (special < 3 && bound_ == std::size_t{16} << 20) {
    addProgramTarget("Stalling");
    const int program = targets_.back().program;
    // Each read is one from the kernel: what it took is what it took there.
    w_.client(program)->inputBufferBytes = 0;
    for (Target& other : targets_)
      if (other.program == program) {
        other.stuck = true;
        other.fast = false;
        disturbed(other.address);
      }
    w_.setReading(program, between(60, 2000));
    moves_.push_back({w_.now() + std::chrono::milliseconds(between(0, 2000)), [this, program] { w_.setReading(program, 0); }});
  } else if (special < 5 && bound_ == std::size_t{16} << 20 && virmidiSerial_ != 0 && disturbed_.count(virmidiSerial_) == 0) {
    for (Target& t : targets_)
      if (w_.serialOf(t.address) == virmidiSerial_) {
        t.stuck = true;
        disturbed(t.address);
        moves_.push_back({w_.now() + std::chrono::milliseconds(between(0, 2000)), [this, a = t.address] { w_.port(a)->rawRate = 0; }});
      }
  } else if (special < 12) {
    addProgramTarget("Leaving");
    const int program = targets_.back().program;
    w_.setReading(program, 0);
    for (Target& t : targets_)
      if (t.program == program) {
        t.leaver = true;
        t.fast = false;
        disturbed(t.address);
      }
    moves_.push_back({w_.now() + std::chrono::milliseconds(between(0, 4000)), [this, program] {
                        for (const Target& t : targets_)
                          if (t.program == program && t.leaver && t.gone) return;
                        for (Target& t : targets_)
                          if (t.program == program) t.gone = true;
                        w_.removeClient(program);
                        departures_.push_back(w_.now());
                      }});
  }
  if (midi::clientCreate("Vellodar", handleNotification, &client) != 0 ||
      midi::outputPortCreate(client, "Vellodar SysEx", &outPort) != 0)
    return "the bridge did not start";
  own_ = {alsa::clientOf(outPort), alsa::portOf(outPort)};
  w_.service().setHeldBound(bound_);

  // Other programs' moves while the reader waits, at set times, and the
  // main loop's turns.
  linesLeft_ = between(3, 25);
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
  // The reader, as the bridge runs it: lines split as they come, each
  // handled in turn, the service's sends handed on before each read.
  status_.begin();
  splitLines([this](char* into, std::size_t room) { return hostRead(into, room); }, handle);
  // End of input.
  midi::flushSends();
  printed();
  status_.end();
  std::string wanted;
  for (const std::string& name : missing_) wanted += "missing: " + name + "\n";
  if (printed_ != wanted) fail("the reader printed \"" + printed_.substr(0, 200) + "\", not \"" + wanted.substr(0, 200) + "\"");
  if (!written_.empty()) fail(std::to_string(written_.size()) + " lines the host wrote were never handled");

  const Clock::time_point exitStart = w_.now();
  w_.service().finish();
  const Clock::time_point exitEnd = w_.now();
  if (exitEnd - exitStart > finishBound) fail("the exit wait went past its bound");
  if (w_.longestWait > longestSleep) fail("one wait went past its bound");
  for (const Target& t : targets_)
    if (fakeAlsa::Port* p = w_.port(t.address); p != nullptr && p->kind == fakeAlsa::Port::hardware && !p->raw.empty())
      fail("exit came before the serial port's buffer was taken by its driver (" + std::to_string(p->raw.size()) +
           " bytes left, " + std::to_string(std::chrono::duration<double>(exitEnd - exitStart).count()) + " s)");
  w_.onWait = nullptr;
  w_.mainLoop = nullptr;
  // What stalled receivers last took, before they take the rest.
  std::map<int, Clock::time_point> stuckSince;
  for (const Target& t : targets_)
    if (t.stuck) stuckSince[w_.serialOf(t.address)] = lastTaken(t);
  for (const Target& t : targets_)
    if (t.stuck) {
      if (t.program >= 0) w_.setReading(t.program, -1);
      else w_.port(t.address)->rawRate = 3125;
    }
  for (Target& t : targets_)
    if (t.leaver && !t.gone) {
      for (Target& other : targets_)
        if (other.program == t.program) other.gone = true;
      w_.removeClient(t.program);
    }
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
    if (disturbed_.contains(due.serial)) continue;
    if (std::any_of(busy_.begin(), busy_.end(), [&](const auto& b) { return b.first <= due.sentAt + fastBound && due.sentAt <= b.second; }))
      continue;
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
  checkPorts();
  checkExit(exitStart, exitEnd, stuckSince);
  current_ = nullptr;
  return failure_;
}

// Every port that existed throughout, undisturbed, gets exactly what was
// meant for it, once and in order (a raw port its messages, as a receiver
// on its wire hears them). Any other gets, in order and at most once, some
// of what was meant for it, and nothing else: not one message meant for a
// port that was at its address before it.
void Schedule::checkPorts() {
  for (int serial = 1; serial < 512; ++serial) {
    const std::vector<std::uint8_t>& got = w_.received(serial);
    const auto kindFound = kindOf_.find(serial);
    const std::string kind = kindFound == kindOf_.end() ? "a port never named" : kindFound->second;
    const bool raw = kind == "virtual raw port" || kind == "serial port";
    if (got.empty() && expected_[serial].empty()) continue;
    std::ostringstream out;
    out << kind << " (port serial " << serial << ") ";
    if (kindFound != kindOf_.end() && !disturbed_.contains(serial)) {
      if (raw ? heard(got) != heard(expected_[serial]) : got != expected_[serial]) {
        out << "got " << got.size() << " bytes of " << expected_[serial].size()
            << (got.size() == expected_[serial].size() ? ", in another order or changed" : "");
        fail(out.str());
      }
      continue;
    }
    // A raw port's events as the kernel took them into its buffer, which
    // its reader must then have got whole.
    Units units;
    if (raw) {
      units = w_.rawEvents(serial);
      std::vector<std::uint8_t> written;
      for (const auto& unit : units) written.insert(written.end(), unit.begin(), unit.end());
      if (heard(got) != heard(written)) {
        out << "took " << written.size() << " bytes into its buffer, and its reader got " << got.size();
        fail(out.str());
        continue;
      }
    } else {
      std::size_t from = 0;
      for (const fakeAlsa::World::Arrival& a : w_.arrivals(serial)) {
        units.emplace_back(got.begin() + static_cast<long>(from), got.begin() + static_cast<long>(a.bytes));
        from = a.bytes;
      }
    }
    const std::vector<std::uint8_t> meant = meantFor(serial);
    if (const std::optional<std::size_t> stray = firstStray(units, meant)) {
      out << "got, as event " << *stray << " of " << units.size() << ", " << hexOf(units[*stray])
          << ", not next among the " << meant.size() << " bytes meant for it"
          << (meant.empty() ? " (none: a newcomer at a reused address, or a port nobody named)" : "");
      fail(out.str());
    }
  }
}

// The exit gives up on a receiver that takes nothing only once it has taken
// nothing for the patience; where nobody is given up on, it ends soon after
// the last thing taken, never waiting for a destination that went.
void Schedule::checkExit(Clock::time_point exitStart, Clock::time_point exitEnd,
                         const std::map<int, Clock::time_point>& stuckSince) {
  bool gaveUp = false;
  for (const auto& [serial, since] : stuckSince) {
    const bool raw = serial == virmidiSerial_;
    if ((raw ? heard(w_.received(serial)).size() : w_.received(serial).size()) >=
        (raw ? heard(expected_[serial]).size() : expected_[serial].size()))
      continue;
    gaveUp = true;
    if (exitEnd < since + exitPatience) {
      std::ostringstream out;
      out << kindOf_[serial] << " (port serial " << serial << ") that stopped taking was given up on "
          << std::chrono::duration<double>(exitEnd - since).count() << " s after it last took something";
      fail(out.str());
    }
  }
  if (gaveUp) return;
  Clock::time_point last = exitStart;
  for (int serial = 1; serial < 512; ++serial)
    for (const fakeAlsa::World::Arrival& a : w_.arrivals(serial))
      if (a.at <= exitEnd) last = std::max(last, a.at);
  // A program that ends its pause takes, first, what carries no bytes (the
  // kernel's notices); another program's move may make room.
  for (const auto& [number, c] : w_.clients)
    if (c.pausedUntil <= exitEnd) last = std::max(last, c.pausedUntil);
  for (const Move& move : moves_)
    if (move.done && move.at <= exitEnd) last = std::max(last, move.at);
  for (const Clock::time_point went : departures_)
    if (went <= exitEnd) last = std::max(last, went);
  if (exitEnd > last + exitSlack) {
    std::ostringstream out;
    out << "the exit went on " << std::chrono::duration<double>(exitEnd - last).count()
        << " s after anything was taken, with nobody given up on";
    fail(out.str());
  }
}

std::uint64_t fromEnvironment(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtoull(value, nullptr, 10) : fallback;
}

TEST(AlsaSimulation, EveryScheduleDeliversEachMessageOnceInOrderWithinItsBounds) {
  const char* replay = std::getenv("VELLODAR_ALSA_SEED");
  const std::uint64_t first = fromEnvironment("VELLODAR_ALSA_SEED", 1);
  const std::uint64_t count = replay != nullptr ? 1 : fromEnvironment("VELLODAR_ALSA_SCHEDULES", 50000);
  StatusLines status;
  int failures = 0;
  for (std::uint64_t seed = first; seed < first + count && failures < 5; ++seed) {
    const std::string failure = Schedule(seed, status).run();
    if (!failure.empty()) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << ": " << failure << " (replay: VELLODAR_ALSA_SEED=" << seed << ")";
    }
  }
}

}  // namespace
