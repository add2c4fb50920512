// The ALSA service's decisions about subscriptions, refusals, announcements
// and its destination list, run through the service operations and the
// sender over the in-memory sequencer (alsa/fake.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "midi/alsa/sequencer.h"
#include "midi/sender.h"
#include "midi/service.h"
#include "tests/alsa/fake.h"
#include "tests/alsa/virmidi_rules.h"

namespace {

using namespace std::chrono_literals;
using fakeAlsa::Address;
using fakeAlsa::Clock;

int notifications = 0;
void countNotification(const midi::Notification& n) {
  if (n.messageID == midi::setupChanged) ++notifications;
}

MIDIEndpointRef endpoint(Address a) { return alsa::endpointOf(a.client, a.port); }

// A world with a program, a virtual raw MIDI port and a serial port, and the
// bridge started in it as main.cpp starts it. The main loop takes its turn
// whenever the reader waits.
struct Bench {
  fakeAlsa::World& w = (fakeAlsa::reset(), fakeAlsa::world());
  int synth = w.addProgram("Synth");
  Address synthIn{synth, w.addInputPort(synth, "Synth In")};
  Address virmidi = w.addVirmidi(1, 3125);
  Address serial = w.addHardware(2, 3125);
  Address ownPort{};
  std::map<int, std::vector<std::uint8_t>> expected;  // by port serial
  int messages = 0;

  Bench() {
    notifications = 0;
    EXPECT_EQ(midi::clientCreate("Vellodar", countNotification, &client), 0);
    EXPECT_EQ(midi::outputPortCreate(client, "Vellodar SysEx", &outPort), 0);
    ownPort = {alsa::clientOf(outPort), alsa::portOf(outPort)};
    w.onWait = [this] { mainLoopTurn(); };
    w.mainLoop = [this] { mainLoopTurn(); };
  }
  void mainLoopTurn() { w.mainLoopWaitsUntil(w.service().deliverWaitingAnnouncements(countNotification)); }

  // A SysEx message of `length` bytes, told apart from every other.
  std::vector<std::uint8_t> message(std::size_t length) {
    std::vector<std::uint8_t> bytes(length, 0);
    const int n = ++messages;
    bytes[0] = 0xF0;
    for (std::size_t i = 1; i + 1 < length; ++i) bytes[i] = static_cast<std::uint8_t>((n + i) & 0x7F);
    bytes[length - 1] = 0xF7;
    return bytes;
  }
  // Sends a message; `arrives` says whether it must reach the port.
  void sendTo(Address to, bool arrives = true, std::size_t length = 16) {
    const std::vector<std::uint8_t> bytes = message(length);
    if (arrives) {
      std::vector<std::uint8_t>& e = expected[w.serialOf(to)];
      e.insert(e.end(), bytes.begin(), bytes.end());
    }
    send(bytes, endpoint(to));
  }
  // A message to each, all taken in: the pacer knows their room, and what
  // follows is queued without a look, as in a burst.
  void warmUp(std::initializer_list<Address> destinations) {
    for (const Address d : destinations) sendTo(d);
    midi::flushSends();
    w.advance(1s);
    mainLoopTurn();
  }
  void settle() {
    midi::flushSends();
    w.service().finish();
    w.advance(10s);
  }
  // Every port got exactly what was meant for it, in order; no other port
  // got anything.
  void check() {
    for (int serial = 1; serial < 64; ++serial) {
      const auto e = expected.find(serial);
      EXPECT_EQ(w.received(serial), e == expected.end() ? std::vector<std::uint8_t>{} : e->second)
          << "port serial " << serial;
    }
    for (const Address raw : {virmidi, serial}) {
      const fakeAlsa::Port* p = w.port(raw);
      EXPECT_TRUE(p == nullptr || p->rawDropped == 0) << p->name << " was sent bytes it had no room for";
    }
  }
};

struct Case {
  const char* name;
  std::function<void(Bench&)> act;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each case sends and disturbs; the bench then settles and checks.
const Case decisions[] = {
    {"a virtual raw port whose subscription another program undid between two messages gets the second",
     [](Bench& b) {
       b.sendTo(b.virmidi);
       midi::flushSends();
       b.w.advance(100ms);
       b.w.unsubscribe(b.ownPort, b.virmidi);
       b.sendTo(b.virmidi);
     }},
    {"a serial port whose subscription another program undid between two messages puts the second on its wire",
     [](Bench& b) {
       b.sendTo(b.serial);
       midi::flushSends();
       b.w.advance(100ms);
       b.w.unsubscribe(b.ownPort, b.serial);
       b.sendTo(b.serial);
     }},
    {"the main loop hearing of the undone subscription first changes nothing",
     [](Bench& b) {
       b.sendTo(b.virmidi);
       midi::flushSends();
       b.w.unsubscribe(b.ownPort, b.virmidi);
       b.mainLoopTurn();
       b.sendTo(b.virmidi);
     }},
    {"events queued before a subscription was undone still reach the port",
     [](Bench& b) {
       b.sendTo(b.virmidi);
       b.w.unsubscribe(b.ownPort, b.virmidi);
       b.sendTo(b.synthIn);
     }},
    {"a serial port closed as the events are delivered is subscribed to once more and gets them",
     [](Bench& b) {
       b.warmUp({b.serial, b.synthIn});
       b.w.beforeDelivery = [&b] { b.w.unsubscribe(b.ownPort, b.serial); };
       b.sendTo(b.serial);
       b.sendTo(b.synthIn);
     }},
    {"a serial port closed again as the events go once more, by another program undoing each new subscription, "
     "still gets them",
     [](Bench& b) {
       b.warmUp({b.serial, b.synthIn});
       b.w.beforeDelivery = [&b] {
         b.w.unsubscribe(b.ownPort, b.serial);
         b.w.beforeDelivery = [&b] { b.w.unsubscribe(b.ownPort, b.serial); };
       };
       b.sendTo(b.serial);
       b.sendTo(b.synthIn);
     }},
    {"a port that stopped taking events refuses only its own; what was queued behind goes on in order",
     [](Bench& b) {
       b.warmUp({b.synthIn, b.virmidi});
       b.w.beforeDelivery = [&b] { b.w.setCaps(b.synthIn, SND_SEQ_PORT_CAP_SUBS_WRITE); };
       b.sendTo(b.synthIn, false);
       b.sendTo(b.virmidi);
       b.sendTo(b.virmidi);
     }},
    {"a program that filters out channel messages refuses those alone: the SysEx behind them arrives",
     [](Bench& b) {
       b.warmUp({b.synthIn});
       b.w.client(b.synth)->acceptedTypes = {SND_SEQ_EVENT_SYSEX};
       const std::vector<std::uint8_t> note{0x90, 0x3C, 0x64};
       send(note, endpoint(b.synthIn));
       b.sendTo(b.synthIn);
       send(note, endpoint(b.synthIn));
       b.sendTo(b.synthIn);
     }},
    {"a destination gone as its event is delivered loses that event only",
     [](Bench& b) {
       b.warmUp({b.synthIn, b.virmidi});
       b.w.beforeDelivery = [&b] { b.w.removePort(b.synthIn); };
       b.sendTo(b.synthIn, false);
       b.sendTo(b.virmidi);
       b.sendTo(b.synthIn, false);
       b.sendTo(b.virmidi);
     }},
    {"an event refused for a pool another sender filled is sent again once there is room, before those behind it",
     [](Bench& b) {
       b.warmUp({b.synthIn, b.virmidi});
       const Clock::time_point filled = b.w.now();
       b.w.beforeDelivery = [&b] { b.w.occupy(b.synth, 200); };
       b.w.onWait = [&b, filled] {
         if (b.w.now() - filled > 200ms) b.w.release(b.synth, 200);
         b.mainLoopTurn();
       };
       b.sendTo(b.synthIn);
       b.sendTo(b.virmidi);
       b.sendTo(b.synthIn);
     }},
    {"a reader of Midi Through that refuses its events costs the other reader nothing and gives it nothing twice",
     [](Bench& b) {
       const Address through = b.w.addThrough();
       const int deaf = b.w.addProgram("Deaf");
       const Address deafIn{deaf, b.w.addPort(deaf, "Deaf In", SND_SEQ_PORT_CAP_SUBS_WRITE, SND_SEQ_PORT_TYPE_APPLICATION)};
       b.w.subscribe(through, b.synthIn, b.synth);
       b.w.subscribe(through, deafIn, deaf);
       for (int i = 0; i < 3; ++i) {
         const std::vector<std::uint8_t> bytes = b.message(16);
         std::vector<std::uint8_t>& e = b.expected[b.w.serialOf(b.synthIn)];
         e.insert(e.end(), bytes.begin(), bytes.end());
         send(bytes, endpoint(through));
       }
     }},
    {"announcements lost to an overflowing input queue: subscriptions are made again and the list is read again",
     [](Bench& b) {
       b.sendTo(b.virmidi);
       midi::flushSends();
       b.mainLoopTurn();
       const std::size_t before = midi::destinationCount();
       b.w.ownInputCells = 3;
       // The main loop is busy elsewhere (telling the resolver) while they come.
       b.w.mainLoop = nullptr;
       const int other = b.w.addProgram("Other");
       for (int i = 0; i < 4; ++i) b.w.addInputPort(other, "Other " + std::to_string(i));
       b.w.unsubscribe(b.ownPort, b.virmidi);
       b.w.mainLoop = [&b] { b.mainLoopTurn(); };
       EXPECT_GT(b.w.announcementsLost(), 0);
       EXPECT_EQ(midi::destinationCount(), before + 4);
       b.sendTo(b.virmidi);
     }},
    {"a virtual raw port whose raw side opens after the bridge first sent to it is paced from then on",
     [](Bench& b) {
       b.w.setRawOpen(b.virmidi, false);
       const std::vector<std::uint8_t> note{0x90, 0x3C, 0x64};
       for (int i = 0; i < 2; ++i) {
         send(note, endpoint(b.virmidi));
         midi::flushSends();
         b.w.advance(100ms);
       }
       b.w.setRawOpen(b.virmidi, true);
       b.sendTo(b.virmidi, true, 16'384);
     }},
    {"a note and a SysEx to Midi Through, whose other reader takes notes alone, reach each reader once",
     [](Bench& b) {
       const Address through = b.w.addThrough();
       const int notesOnly = b.w.addProgram("Notes Only");
       const Address notesIn{notesOnly, b.w.addInputPort(notesOnly, "Notes In")};
       b.w.client(notesOnly)->acceptedTypes = {SND_SEQ_EVENT_NOTEON};
       b.w.subscribe(through, b.synthIn, b.synth);
       b.w.subscribe(through, notesIn, notesOnly);
       b.warmUp({b.synthIn});
       const std::vector<std::uint8_t> note{0x90, 0x3C, 0x64};
       const std::vector<std::uint8_t> sysex = b.message(40);
       for (const Address reader : {b.synthIn, notesIn}) {
         std::vector<std::uint8_t>& e = b.expected[b.w.serialOf(reader)];
         e.insert(e.end(), note.begin(), note.end());
       }
       std::vector<std::uint8_t>& e = b.expected[b.w.serialOf(b.synthIn)];
       e.insert(e.end(), sysex.begin(), sysex.end());
       send(note, endpoint(through));
       send(sysex, endpoint(through));
     }},
    {"a virtual raw port whose only subscription a patchbay undid while the main loop was busy gets what follows",
     [](Bench& b) {
       b.warmUp({b.virmidi});
       b.w.mainLoop = nullptr;
       b.w.onWait = nullptr;
       b.w.unsubscribe(b.ownPort, b.virmidi);
       b.sendTo(b.virmidi);
       b.sendTo(b.virmidi);
       midi::flushSends();
       b.w.mainLoop = [&b] { b.mainLoopTurn(); };
       b.w.onWait = [&b] { b.mainLoopTurn(); };
     }},
    {"a virtual raw port whose only subscription a patchbay undid as the bridge's events were delivered gets them",
     [](Bench& b) {
       b.warmUp({b.virmidi});
       b.w.beforeDelivery = [&b] {
         b.w.unsubscribe(b.ownPort, b.virmidi);
         // The hidden port's own may not be undone by another program.
         EXPECT_EQ(b.w.unsubscribe({b.ownPort.client, 1}, b.virmidi), -EPERM);
       };
       b.sendTo(b.virmidi);
       b.sendTo(b.virmidi);
     }},
    {"a program whose pool is too small for a whole piece gets a long SysEx whole",
     [](Bench& b) {
       const int small = b.w.addProgram("Small Pool", 10);
       b.sendTo({small, b.w.addInputPort(small, "In")}, true, 600);
     }},
    {"a program whose pool has three cells gets a note and a SysEx",
     [](Bench& b) {
       const int tiny = b.w.addProgram("Tiny Pool", 3);
       const Address tinyIn{tiny, b.w.addInputPort(tiny, "In")};
       const std::vector<std::uint8_t> note{0x90, 0x3C, 0x64};
       std::vector<std::uint8_t>& e = b.expected[b.w.serialOf(tinyIn)];
       e.insert(e.end(), note.begin(), note.end());
       send(note, endpoint(tinyIn));
       b.sendTo(tinyIn, true, 40);
     }},
    {"a MIDI 2.0 program that reads slowly gets a long SysEx whole, each six bytes a cell of its pool",
     [](Bench& b) {
       const int ump = b.w.addProgram("UMP Synth");
       b.w.client(ump)->ump = true;
       b.w.setReading(ump, 2000, b.w.now() + 500ms);
       b.sendTo({ump, b.w.addInputPort(ump, "In")}, true, 8192);
     }},
};

class Decisions : public testing::TestWithParam<Case> {};

TEST_P(Decisions, EveryPortGetsExactlyWhatWasMeantForIt) {
  Bench bench;
  GetParam().act(bench);
  bench.settle();
  bench.check();
}

INSTANTIATE_TEST_SUITE_P(AlsaService, Decisions, testing::ValuesIn(decisions), [](const auto& info) {
  std::string name;
  for (const char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

// A program with five ports, each filled by the bridge to the room it may
// take while another sender keeps its own share, gets a notice in its pool
// for each subscription ended at the bridge's exit: none may overflow it.
// A subscription made again after a patchbay undid one costs another.
TEST(AlsaService, EachSubscriptionsNoticeFindsACellInThePool) {
  for (const bool undone : {false, true}) {
    Bench b;
    const int five = b.w.addProgram("Five Ports", 24);
    std::vector<Address> ports;
    for (int i = 0; i < 5; ++i) ports.push_back({five, b.w.addInputPort(five, "In " + std::to_string(i))});
    b.w.setReading(five, 0);
    for (const Address port : ports) b.sendTo(port);
    midi::flushSends();
    b.w.occupy(five, 3);
    b.w.setReading(five, 40);
    for (int round = 0; round < 4; ++round)
      for (const Address port : ports) b.sendTo(port);
    if (undone) {
      midi::flushSends();
      b.w.unsubscribe(b.ownPort, ports[0]);
      b.sendTo(ports[0]);
    }
    midi::flushSends();
    b.w.service().finish();
    b.w.setReading(five, 0);
    b.w.closeBridge();
    EXPECT_EQ(b.w.client(five)->overflowMarks, 0) << (undone ? "with a subscription made again" : "");
    b.w.release(five, 3);
    b.w.setReading(five, -1);
    b.w.settle(60s);
    for (const Address port : ports)
      EXPECT_EQ(b.w.received(b.w.serialOf(port)), b.expected[b.w.serialOf(port)]) << "port " << port.port;
  }
}

// A destination is the program and port it was resolved to, not its number:
// once that program exits, nothing meant for it reaches another that took
// its client number and port, neither the rest of a command under way nor
// what was held, also where the announcements of the exit were lost.
TEST(AlsaService, ANewcomerAtAnAddressGetsNothingMeantForTheProgramThatLeftIt) {
  for (const bool announcementsLost : {false, true}) {
    Bench b;
    const int librarian = b.w.addProgram("Librarian");
    const Address librarianIn{librarian, b.w.addInputPort(librarian, "In")};
    b.w.setReading(librarian, 0);
    // The reader is held back by the bound inside the long command.
    if (!announcementsLost) b.w.service().setHeldBound(4096);
    Address newcomerIn{};
    const auto replace = [&] {
      if (newcomerIn.client != 0) return;
      if (announcementsLost) {
        b.w.ownInputCells = 2;
        b.w.mainLoop = nullptr;
      }
      b.w.removeClient(librarian);
      const int newcomer = b.w.addProgram("Newcomer");
      newcomerIn = {newcomer, b.w.addInputPort(newcomer, "In")};
      for (int i = 0; i < 4; ++i) b.w.addInputPort(newcomer, "More " + std::to_string(i));
      b.w.ownInputCells = 200;
      b.w.mainLoop = [&b] { b.mainLoopTurn(); };
    };
    if (announcementsLost) {
      for (int i = 0; i < 30; ++i) b.sendTo(librarianIn, false, 256);
      midi::flushSends();
      b.w.advance(100ms);
      ASSERT_GT(b.w.service().heldBytes(), 0u);
      replace();
    } else {
      b.w.onWait = [&] {
        if (b.w.now() - Clock::time_point{} > 0s) replace();
        b.mainLoopTurn();
      };
      b.sendTo(librarianIn, false, 65'536);
    }
    ASSERT_EQ(newcomerIn.client, librarian) << "the newcomer did not take the address";
    b.settle();
    EXPECT_TRUE(b.w.received(b.w.serialOf(newcomerIn)).empty())
        << b.w.received(b.w.serialOf(newcomerIn)).size() << " bytes reached the newcomer"
        << (announcementsLost ? " with the announcements lost" : "");
    if (announcementsLost) {
      EXPECT_GT(b.w.announcementsLost(), 0);
    }
  }
}

// A program that read nothing catches up while no turn of the main loop
// comes: the reader sends what it held as it queues the next command for it,
// and the program may then leave without the main loop finding it waiting.
TEST(AlsaService, AProgramCaughtUpByTheReaderMayLeave) {
  Bench b;
  b.w.mainLoop = nullptr;
  b.w.onWait = nullptr;
  const int librarian = b.w.addProgram("Librarian", 100'000);
  const Address librarianIn{librarian, b.w.addInputPort(librarian, "In")};
  b.w.setReading(b.synth, 0);
  for (int i = 0; i < 20; ++i) b.sendTo(b.synthIn, true, 256);
  midi::flushSends();
  ASSERT_GT(b.w.service().heldBytes(), 0u);
  b.w.setReading(b.synth, -1);
  b.w.advance(2s);
  b.sendTo(b.synthIn, true, 16);
  // Written as alsa-lib's buffer fills, not by a flush, which would also
  // forget the destinations that have stopped waiting.
  for (int i = 0; i < 80; ++i) b.sendTo(librarianIn, true, 256);
  b.expected.erase(b.w.serialOf(b.synthIn));
  b.w.removeClient(b.synth);
  b.mainLoopTurn();
  b.w.mainLoop = [&b] { b.mainLoopTurn(); };
  b.settle();
  EXPECT_EQ(b.w.received(b.w.serialOf(librarianIn)), b.expected[b.w.serialOf(librarianIn)]);
  EXPECT_EQ(b.w.service().heldBytes(), 0u);
}

// Another sender keeps the program's pool just short of the room the event
// needs, its free cells rising and falling, for a minute: the event is held
// for the program, the reader goes on at once, nothing is written into the
// pool without room for it, and the event arrives once there is room.
TEST(AlsaService, APoolKeptJustShortOfTheEventHoldsTheEventNotTheReader) {
  Bench b;
  fakeAlsa::Client& synth = *b.w.client(b.synth);
  synth.eventsPerSecond = 0;
  int turn = 0;
  // 28 or 27 free cells: the pacer leaves 25 to other senders and two to
  // the kernel's notices (the end of its one subscription, and one made
  // anew), and the event needs 2.
  synth.used = synth.poolSize - 28;
  const Clock::time_point start = b.w.now();
  const Clock::time_point otherStops = start + 60s;
  b.w.onWait = [&] {
    if (b.w.now() < otherStops) synth.used = synth.poolSize - 28 + (++turn % 2);
  };
  b.w.mainLoop = [&] {
    if (b.w.now() < otherStops) synth.used = synth.poolSize - 28 + (++turn % 2);
    b.mainLoopTurn();
  };
  b.sendTo(b.synthIn);
  b.sendTo(b.virmidi);
  midi::flushSends();
  EXPECT_EQ(b.w.now(), start);
  b.w.advance(59s);
  EXPECT_TRUE(b.w.received(b.w.serialOf(b.synthIn)).empty());
  EXPECT_EQ(b.w.received(b.w.serialOf(b.virmidi)), b.expected[b.w.serialOf(b.virmidi)]);
  b.w.advance(2s);
  synth.used = 0;
  synth.eventsPerSecond = -1;
  b.settle();
  b.check();
  EXPECT_EQ(synth.overflows, 0);
}

// At the end of input the bridge waits until a hardware port's driver has
// taken its bytes, then for the wire. Channel messages become fewer bytes on
// the port than the pacer may count for them (running status, messages of
// one or two bytes): the wait must still end once the wire is done, not a
// second later, as it does after SysEx.
TEST(AlsaService, TheExitWaitsForTheWireOnlyAsLongAsItNeeds) {
  struct Exit {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> notes{0x90}, programs{0xC0}, clocks, sysex{0xF0};
  for (int i = 0; i < 100; ++i) {
    notes.insert(notes.end(), {static_cast<std::uint8_t>(i), 0x40});
    programs.push_back(static_cast<std::uint8_t>(i));
    clocks.push_back(0xF8);
    sysex.push_back(static_cast<std::uint8_t>(i));
  }
  sysex.push_back(0xF7);
  const Exit exits[] = {{"SysEx", sysex}, {"notes in running status", notes}, {"program changes", programs}, {"clocks", clocks}};
  for (const Exit& exit : exits) {
    Bench b;
    b.w.port(b.serial)->rawRate = 3125;
    send(exit.bytes, endpoint(b.serial));
    midi::flushSends();
    const Clock::time_point start = b.w.now();
    b.w.service().finish();
    const Clock::duration waited = b.w.now() - start;
    // What reached the port, at MIDI's rate, twice over as for a wire whose
    // pace was never seen, and a little for polling.
    const double wire = static_cast<double>(b.w.received(b.w.serialOf(b.serial)).size() + b.w.port(b.serial)->raw.size()) / 3125;
    EXPECT_LE(std::chrono::duration<double>(waited).count(), 2 * wire + 0.05) << exit.what;
    EXPECT_TRUE(b.w.port(b.serial)->raw.empty()) << exit.what << ": the exit came before the driver took the bytes";
  }
}

// At the end of input the bridge delivers what it holds: to a program that
// takes a patch a second, for longer than its patience, since it keeps
// taking; one that takes nothing is given up on once it has taken nothing
// for 30 s, and what is held for it dropped. Neither ever overflows.
TEST(AlsaService, AtExitWhatIsHeldIsDeliveredAndOnlyAReceiverThatTakesNothingIsGivenUpOn) {
  Bench b;
  const int stuck = b.w.addProgram("Stuck");
  const Address stuckIn{stuck, b.w.addInputPort(stuck, "Stuck In")};
  b.w.setReading(stuck, 0);
  b.w.setReading(b.synth, 1);
  for (int i = 0; i < 50; ++i) b.sendTo(b.synthIn, true, 256);
  for (int i = 0; i < 30; ++i) b.sendTo(stuckIn, false, 256);
  midi::flushSends();
  EXPECT_GT(b.w.service().heldBytes(), 0u);
  const Clock::time_point start = b.w.now();
  b.w.service().finish();
  EXPECT_GE(b.w.now() - start, 35s) << "the exit did not wait for a program that kept taking";
  EXPECT_LT(b.w.now() - start, 60s);
  EXPECT_EQ(b.w.service().heldBytes(), 0u);
  b.w.advance(60s);
  EXPECT_EQ(b.w.received(b.w.serialOf(b.synthIn)), b.expected[b.w.serialOf(b.synthIn)]);
  EXPECT_EQ(b.w.client(b.synth)->overflowMarks, 0);
  EXPECT_EQ(b.w.client(stuck)->overflowMarks, 0);
}

// A virtual raw port whose reader stopped: what is held for it is given up
// on once its reader has taken nothing for the patience, counted from its
// last take. The bytes that go one at a time into the buffer's last room, to
// wake a driver that takes only when written to, are not the reader taking.
TEST(AlsaService, AtExitARawPortWhoseReaderStoppedIsGivenUpOnAfterThePatience) {
  Bench b;
  b.w.port(b.virmidi)->rawRate = 0;
  b.sendTo(b.virmidi, false, 16'384);
  midi::flushSends();
  b.w.advance(1s);
  const long took = static_cast<long>(b.w.port(b.virmidi)->raw.size());
  EXPECT_GT(took, 0);
  const Clock::time_point start = b.w.now();
  b.w.service().finish();
  const double waited = std::chrono::duration<double>(b.w.now() - start).count();
  EXPECT_GE(waited, 28) << "the port was given up on before its patience ran out";
  EXPECT_LE(waited, 31) << "the wake-up bytes were taken for the reader taking";
  EXPECT_EQ(b.w.service().heldBytes(), 0u);
  EXPECT_EQ(b.w.port(b.virmidi)->rawDropped, 0) << "bytes were sent that found no room";
}

// The list the scans read follows what announcements tell, and names come
// from it.
TEST(AlsaService, TheDestinationListFollowsPortsMadeRemovedAndMadeAgain) {
  Bench b;
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> names;
  };
  const int other = b.w.addProgram("Other");
  const Step steps[] = {
      {"as started", [] {}, {"VirMIDI 1-0", "Serial MIDI 2-0", "Synth In"}},
      {"a port made", [&] { b.w.addInputPort(other, "Later"); }, {"VirMIDI 1-0", "Serial MIDI 2-0", "Synth In", "Later"}},
      {"a port removed", [&] { b.w.removePort(b.synthIn); }, {"VirMIDI 1-0", "Serial MIDI 2-0", "Later"}},
      {"made again at its address under another name", [&] { b.w.addInputPort(b.synth, "Synth Again", b.synthIn.port); },
       {"VirMIDI 1-0", "Serial MIDI 2-0", "Synth Again", "Later"}},
      {"a port that may no longer be written to", [&] { b.w.setCaps(b.virmidi, SND_SEQ_PORT_CAP_READ); },
       {"Serial MIDI 2-0", "Synth Again", "Later"}},
      {"a client gone", [&] { b.w.removeClient(other); }, {"Serial MIDI 2-0", "Synth Again"}},
  };
  for (const Step& step : steps) {
    step.change();
    std::vector<std::string> names;
    const std::size_t count = midi::destinationCount();
    for (std::size_t i = 0; i < count; ++i)
      names.push_back(midi::stringProperty(midi::destinationAt(i), midi::Property::displayName));
    EXPECT_EQ(names, step.names) << step.what;
  }
  // The main loop is told of each change.
  const int before = notifications;
  b.w.addInputPort(b.synth, "One More");
  b.mainLoopTurn();
  EXPECT_GT(notifications, before);
}

// The bridge's own output port, announced after the list was made, is no
// destination: taking in its announcement changes nothing to tell.
TEST(AlsaService, TheBridgesOwnPortsAreNoSetupChange) {
  Bench b;
  b.mainLoopTurn();
  EXPECT_EQ(notifications, 0);
  b.w.addInputPort(b.synth, "Another");
  b.mainLoopTurn();
  EXPECT_EQ(notifications, 1);
}

// The bridge opens the kernel's sequencer without alsa-lib's reading of its
// whole configuration.
TEST(AlsaService, OpensTheSequencerWithoutTheSystemConfiguration) {
  Bench b;
  EXPECT_EQ(b.w.openedWithSystemConfiguration, 0);
}

// The encoder starts with no running status: data bytes handed on as a
// message find no status to go with.
TEST(AlsaService, TheEncoderStartsAsNew) {
  Bench b;
  const std::uint8_t data[] = {0x3C, 0x40};
  b.w.service().queuePaced(endpoint(b.synthIn), data, alsa::Sequencer::Piece::message);
  b.expected[b.w.serialOf(b.synthIn)] = {0x3C, 0x40};
  b.settle();
  b.check();
}

// Another sender takes the room each time the refused event is about to land
// and the receiver frees it at each wait, for ten seconds: the refused event
// waits for room, held for its program alone; the reader and a message to
// another destination are not held up, and the event arrives once the other
// sender stops.
TEST(AlsaService, ARefusedEventWaitsForRoomWithoutHoldingUpAnyoneElse) {
  Bench b;
  b.warmUp({b.synthIn, b.virmidi});
  const Clock::time_point start = b.w.now();
  std::function<void()> takeRoom = [&] {
    b.w.occupy(b.synth, 200);
    if (b.w.now() - start < 10s) b.w.beforeDelivery = takeRoom;
  };
  b.w.beforeDelivery = takeRoom;
  b.w.mainLoop = [&] {
    b.w.release(b.synth, 200);
    b.mainLoopTurn();
  };
  b.sendTo(b.synthIn);
  midi::flushSends();
  b.sendTo(b.virmidi);
  midi::flushSends();
  EXPECT_EQ(b.w.now(), start);
  b.w.advance(100ms);
  EXPECT_EQ(b.w.received(b.w.serialOf(b.virmidi)), b.expected[b.w.serialOf(b.virmidi)]);
  b.w.advance(11s);
  b.w.beforeDelivery = nullptr;
  b.w.mainLoop = [&] { b.mainLoopTurn(); };
  b.settle();
  b.check();
}

// A command longer than one packet list: the sender cuts it wherever its
// chunks fall, and the messages still arrive whole, running status spelled
// out, as from a command in one list.
TEST(AlsaService, ACommandInSeveralListsArrivesAsWholeMessages) {
  Bench b;
  std::vector<std::uint8_t> bytes{0x90};
  std::vector<std::uint8_t> expected;
  for (int i = 0; bytes.size() < 100000; ++i) {
    const auto note = static_cast<std::uint8_t>(i & 0x7F);
    const auto velocity = static_cast<std::uint8_t>(1 + i % 127);
    bytes.insert(bytes.end(), {note, velocity});
    expected.insert(expected.end(), {0x90, note, velocity});
  }
  send(bytes, endpoint(b.synthIn));
  b.settle();
  const std::vector<std::uint8_t>& got = b.w.received(b.w.serialOf(b.synthIn));
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "first difference at byte "
                               << std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
}

}  // namespace

namespace {

// A program of the model's world other than the bridge, sending straight to
// `to` the events alsa-lib's encoder makes of `bytes`; 0 or the first
// refusal.
int sendFrom(fakeAlsa::World& w, Address from, Address to, const std::vector<std::uint8_t>& bytes) {
  snd_midi_event_t* encoder = nullptr;
  if (snd_midi_event_new(256, &encoder) < 0) return -ENOMEM;
  int result = 0;
  for (std::size_t at = 0; at < bytes.size() && result == 0;) {
    snd_seq_event_t header;
    snd_seq_ev_clear(&header);
    const long used = snd_midi_event_encode(encoder, bytes.data() + at, static_cast<long>(bytes.size() - at), &header);
    if (used <= 0) break;
    at += static_cast<std::size_t>(used);
    if (header.type == SND_SEQ_EVENT_NONE) continue;
    fakeAlsa::Event event{header, {}};
    if (snd_seq_ev_is_variable(&header)) {
      const auto* data = static_cast<const std::uint8_t*>(header.data.ext.ptr);
      event.data.assign(data, data + header.data.ext.len);
    }
    event.header.source = {static_cast<unsigned char>(from.client), static_cast<unsigned char>(from.port)};
    event.header.dest = {static_cast<unsigned char>(to.client), static_cast<unsigned char>(to.port)};
    result = w.deliver(event);
  }
  snd_midi_event_free(encoder);
  return result;
}

std::string hexOf(const std::vector<std::uint8_t>& bytes, std::size_t from) {
  std::string text;
  char pair[4];
  for (std::size_t i = from; i < bytes.size(); ++i) {
    std::snprintf(pair, sizeof pair, "%s%02X", text.empty() ? "" : " ", bytes[i]);
    text += pair;
  }
  return text;
}

// Two programs of their own, neither subscribed to anything.
struct Senders {
  fakeAlsa::World& w;
  Address ports[2];
  explicit Senders(fakeAlsa::World& world) : w(world) {
    for (Address& port : ports) {
      const int client = w.addProgram("Sender");
      port = {client, w.addPort(client, "Out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION)};
    }
  }
};

// The model of a virtual raw MIDI port puts out what the kernel does, step
// by step: the same steps as the guest runs against the kernel.
TEST(AlsaModel, AVirtualRawPortPutsOutWhatTheKernelDoes) {
  fakeAlsa::reset();
  fakeAlsa::World& w = fakeAlsa::world();
  const Address virmidi = w.addVirmidi(1, 3125);
  Senders senders(w);
  std::size_t seen = 0;
  for (const virmidiRules::Step& step : virmidiRules::steps) {
    const Address sender = senders.ports[step.sender];
    int result = 0;
    switch (step.action) {
      case virmidiRules::Step::send: result = sendFrom(w, sender, virmidi, step.bytes); break;
      case virmidiRules::Step::subscribe: result = w.subscribe(sender, virmidi, sender.client); break;
      case virmidiRules::Step::unsubscribe: result = w.unsubscribe(sender, virmidi); break;
      case virmidiRules::Step::reopen: w.reopenRaw(virmidi); break;
    }
    ASSERT_EQ(result, 0) << step.what;
    w.settle(1s);
    const std::vector<std::uint8_t>& got = w.received(w.serialOf(virmidi));
    EXPECT_EQ(hexOf(got, seen), step.wire) << step.what;
    seen = got.size();
  }
}

// A hardware port's decoder (snd-seq-midi) is the port's, shared by every
// sender: running status across senders, ended by SysEx, and begun afresh
// when the device opens again (its first subscriber after none) and after an
// event its buffer had no room for, which is lost whole.
TEST(AlsaModel, AHardwarePortPutsOutWhatTheKernelDoes) {
  fakeAlsa::reset();
  fakeAlsa::World& w = fakeAlsa::world();
  const Address serial = w.addHardware(2, 3125);
  Senders senders(w);
  const Address a = senders.ports[0], b = senders.ports[1];
  fakeAlsa::Port& port = *w.port(serial);
  struct Step {
    const char* what;
    std::function<int()> act;
    const char* wire;
  };
  const Step steps[] = {
      {"nobody subscribed: the device is closed", [&] { return sendFrom(w, a, serial, {0x90, 0x3C, 0x64}) == -ENODEV ? 0 : -1; }, ""},
      {"subscribed: the device opens", [&] { return w.subscribe(a, serial, a.client); }, ""},
      {"an event", [&] { return sendFrom(w, a, serial, {0x90, 0x3C, 0x64}); }, "90 3C 64"},
      {"the same status: running status", [&] { return sendFrom(w, a, serial, {0x90, 0x3D, 0x64}); }, "3D 64"},
      {"from a sender that is not subscribed: running status still",
       [&] { return sendFrom(w, b, serial, {0x90, 0x3E, 0x64}); }, "3E 64"},
      {"SysEx ends it", [&] { return sendFrom(w, a, serial, {0xF0, 0x01, 0xF7, 0x90, 0x3F, 0x64}); }, "F0 01 F7 90 3F 64"},
      {"the device closed and opened again",
       [&] { return w.unsubscribe(a, serial) == 0 ? w.subscribe(a, serial, a.client) : -1; }, ""},
      {"a new decoder spells the status out", [&] { return sendFrom(w, a, serial, {0x90, 0x40, 0x64}); }, "90 40 64"},
      {"the wire stalls: two events fill the buffer",
       [&] {
         port.rawRate = 0;
         port.rawSize = 5;
         return sendFrom(w, a, serial, {0x90, 0x41, 0x64, 0x90, 0x42, 0x64});
       },
       ""},
      {"an event with no room is lost whole", [&] { return sendFrom(w, a, serial, {0x90, 0x43, 0x64}); }, ""},
      {"the wire drains", [&] { port.rawRate = 3125; return 0; }, "41 64 42 64"},
      {"the decoder began afresh", [&] { return sendFrom(w, a, serial, {0x90, 0x44, 0x64}); }, "90 44 64"},
  };
  std::size_t seen = 0;
  for (const Step& step : steps) {
    ASSERT_EQ(step.act(), 0) << step.what;
    w.settle(1s);
    const std::vector<std::uint8_t>& got = w.received(w.serialOf(serial));
    EXPECT_EQ(hexOf(got, seen), step.wire) << step.what;
    seen = got.size();
  }
}

}  // namespace
