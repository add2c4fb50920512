// The in-memory sequencer: the kernel's side (clients, ports, subscriptions,
// delivery, announcements, input pools, raw MIDI buffers) in World, and
// alsa-lib's functions the ALSA service calls, written from alsa-lib's
// documentation and the kernel's behaviour as the README says.
#include "tests/alsa/fake.h"

#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "midi/alsa/system.h"

// alsa-lib's opaque types, as the model keeps them.
struct _snd_seq {
  int client;
  std::vector<unsigned char> obuf;
  std::size_t obufused = 0;
  std::vector<unsigned char> tmpbuf;
  fakeAlsa::Event input;  // the event snd_seq_event_input hands out
};
struct _snd_seq_client_info {
  int client;
  snd_seq_client_type_t type;
  char name[64];
  int card;
  int numPorts;
  int pid;
  int midiVersion;
};
struct _snd_seq_port_info {
  snd_seq_addr_t addr;
  char name[64];
  unsigned caps;
  unsigned type;
  int specified;
};
struct _snd_seq_query_subscribe {
  snd_seq_addr_t root;
  snd_seq_query_subs_type_t type;
  int index;
  snd_seq_addr_t addr;
};

namespace fakeAlsa {

namespace {

std::unique_ptr<World>& current() {
  static std::unique_ptr<World>& one = *new std::unique_ptr<World>;
  return one;
}

// A sequencer cell carries 28 bytes of a variable-length event.
long cellsOf(const Event& event) {
  if (!snd_seq_ev_is_variable(&event.header)) return 1;
  return 1 + (static_cast<long>(event.data.size()) + 27) / 28;
}

constexpr Clock::duration step = std::chrono::milliseconds(1);

// A decoder of events into MIDI bytes as the kernel makes one for a raw
// port, with running status: alsa-lib's, which leaves out a repeated status
// as the kernel's does (the steps in virmidi_rules.h hold both to it).
std::shared_ptr<snd_midi_event_t> newDecoder() {
  snd_midi_event_t* made = nullptr;
  if (snd_midi_event_new(16, &made) < 0) std::abort();
  return {made, snd_midi_event_free};
}

// The bytes a channel or system event stands for, status always spelled
// out: what a program reading the event makes of it.
std::vector<std::uint8_t> spelledOut(const snd_seq_event_t& header) {
  static snd_midi_event_t* decoder = [] {
    snd_midi_event_t* made = nullptr;
    if (snd_midi_event_new(16, &made) < 0) std::abort();
    snd_midi_event_no_status(made, 1);
    return made;
  }();
  unsigned char bytes[16];
  snd_seq_event_t copy = header;
  const long length = snd_midi_event_decode(decoder, bytes, sizeof bytes, &copy);
  return length > 0 ? std::vector<std::uint8_t>(bytes, bytes + length) : std::vector<std::uint8_t>{};
}

}  // namespace

World& world() {
  if (!current()) reset();
  return *current();
}

void reset() {
  current().reset();
  current() = std::make_unique<World>();
}

World::World() {
  Client system;
  system.name = "System";
  system.kernel = true;
  clients[SND_SEQ_CLIENT_SYSTEM] = system;
  addPort(SND_SEQ_CLIENT_SYSTEM, "Timer", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ, 0, 0);
  addPort(SND_SEQ_CLIENT_SYSTEM, "Announce", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ, 0,
          SND_SEQ_PORT_SYSTEM_ANNOUNCE, Port::announce);
  service_ = std::make_unique<alsa::Sequencer>(*this);
}

World::~World() = default;

int World::addProgram(const std::string& name, long poolCells) {
  int number = 128;
  while (clients.contains(number)) ++number;
  Client& c = clients[number];
  c.name = name;
  c.poolSize = poolCells;
  c.pid = nextPid_++;
  announce(SND_SEQ_EVENT_CLIENT_START, {number, 0});
  return number;
}

int World::addPort(int client, const std::string& name, unsigned caps, unsigned type, int at, Port::Kind kind) {
  Client& c = clients.at(client);
  if (at < 0) {
    at = 0;
    while (c.ports.contains(at)) ++at;
  }
  Port& p = c.ports[at];
  p = Port{};
  p.kind = kind;
  p.name = name;
  p.caps = caps;
  p.type = type;
  p.serial = nextSerial_++;
  announce(SND_SEQ_EVENT_PORT_START, {client, at});
  return at;
}

int World::addInputPort(int client, const std::string& name, int at) {
  return addPort(client, name, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                 SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION, at);
}

Address World::addThrough() {
  Client& c = clients[14];
  c.name = "Midi Through";
  c.kernel = true;
  announce(SND_SEQ_EVENT_CLIENT_START, {14, 0});
  addPort(14, "Midi Through Port-0",
          SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SOFTWARE | SND_SEQ_PORT_TYPE_PORT, 0, Port::through);
  return {14, 0};
}

// A kernel client of a card with one port in front of a raw MIDI buffer.
Address World::addRawClient(int card, const std::string& clientName, const std::string& portName, unsigned type,
                            Port::Kind kind, double bytesPerSecond) {
  const int number = 20 + card;
  Client& c = clients[number];
  c.name = clientName;
  c.kernel = true;
  c.card = card;
  announce(SND_SEQ_EVENT_CLIENT_START, {number, 0});
  addPort(number, portName,
          SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE, type,
          0, kind);
  clients[number].ports[0].rawRate = bytesPerSecond;
  return {number, 0};
}

Address World::addVirmidi(int card, double bytesPerSecond) {
  const std::string name = std::to_string(card) + "-0";
  return addRawClient(card, "Virtual Raw MIDI " + name, "VirMIDI " + name, SND_SEQ_PORT_TYPE_MIDI_GENERIC, Port::virmidi,
                      bytesPerSecond);
}

Address World::addHardware(int card, double bytesPerSecond) {
  const std::string name = "Serial MIDI " + std::to_string(card);
  return addRawClient(card, name, name + "-0",
                      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE | SND_SEQ_PORT_TYPE_PORT, Port::hardware,
                      bytesPerSecond);
}

Port* World::port(Address address) {
  const auto c = clients.find(address.client);
  if (c == clients.end()) return nullptr;
  const auto p = c->second.ports.find(address.port);
  return p == c->second.ports.end() ? nullptr : &p->second;
}

Client* World::client(int number) {
  const auto c = clients.find(number);
  return c == clients.end() ? nullptr : &c->second;
}

int World::serialOf(Address address) const {
  const auto c = clients.find(address.client);
  if (c == clients.end()) return 0;
  const auto p = c->second.ports.find(address.port);
  return p == c->second.ports.end() ? 0 : p->second.serial;
}

void World::reopenRaw(Address address) {
  if (Port* p = port(address)) p->decoder.reset();
}

void World::setRawOpen(Address address, bool open) {
  if (Port* p = port(address)) {
    p->rawOpen = open;
    p->decoder.reset();
  }
}

void World::removePort(Address address) {
  Port* p = port(address);
  if (p == nullptr) return;
  // A hardware port closing puts out what its buffer holds first.
  if (p->kind == Port::hardware) {
    receive(p->serial, std::vector<std::uint8_t>(p->raw.begin(), p->raw.end()));
    p->raw.clear();
  }
  // Each subscription goes with it, and the program at its other end is
  // told.
  std::vector<std::pair<Address, Address>> gone;
  for (const auto& s : subscriptions)
    if (s.first == address || s.second == address) gone.push_back(s);
  for (const auto& [sender, dest] : gone) {
    subscriptions.erase({sender, dest});
    notify(sender == address ? dest : sender, SND_SEQ_EVENT_PORT_UNSUBSCRIBED, sender, dest);
  }
  clients.at(address.client).ports.erase(address.port);
  announce(SND_SEQ_EVENT_PORT_EXIT, address);
}

void World::removeClient(int number) {
  Client* c = client(number);
  if (c == nullptr) return;
  std::vector<int> ports;
  for (const auto& [n, p] : c->ports) ports.push_back(n);
  for (const int n : ports) removePort({number, n});
  clients.erase(number);
  announce(SND_SEQ_EVENT_CLIENT_EXIT, {number, 0});
}

void World::setCaps(Address address, unsigned caps) {
  if (Port* p = port(address)) {
    p->caps = caps;
    announce(SND_SEQ_EVENT_PORT_CHANGE, address);
  }
}

// The kernel lets a client that owns neither end make or undo a
// subscription only where neither port is hidden (CAP_NO_EXPORT), as
// check_subscription_permission in seq_clientmgr.c does.
bool World::thirdPartyRefused(Address sender, Address dest, int by) {
  if (sender.client == by || dest.client == by) return false;
  const Port* from = port(sender);
  const Port* to = port(dest);
  return (from != nullptr && (from->caps & SND_SEQ_PORT_CAP_NO_EXPORT)) ||
         (to != nullptr && (to->caps & SND_SEQ_PORT_CAP_NO_EXPORT));
}

int World::subscribe(Address sender, Address dest, int by) {
  Port* from = port(sender);
  Port* to = port(dest);
  if (from == nullptr || to == nullptr) return -EINVAL;
  if (thirdPartyRefused(sender, dest, by)) return -EPERM;
  if ((sender.client != by && !(from->caps & SND_SEQ_PORT_CAP_SUBS_READ)) ||
      (dest.client != by && !(to->caps & SND_SEQ_PORT_CAP_SUBS_WRITE)))
    return -EPERM;
  // snd-seq-midi opens its device for the first subscriber, with its
  // decoder begun afresh.
  if (to->kind == Port::hardware && !hasSubscribers(dest)) to->decoder.reset();
  if (!subscriptions.insert({sender, dest}).second) return -EBUSY;
  if (sender.client != by) notify(sender, SND_SEQ_EVENT_PORT_SUBSCRIBED, sender, dest);
  if (dest.client != by) notify(dest, SND_SEQ_EVENT_PORT_SUBSCRIBED, sender, dest);
  announce(SND_SEQ_EVENT_PORT_SUBSCRIBED, sender, dest);
  return 0;
}

int World::unsubscribe(Address sender, Address dest, int by) {
  if (!subscriptions.contains({sender, dest})) return -ENOENT;
  if (thirdPartyRefused(sender, dest, by)) return -EPERM;
  subscriptions.erase({sender, dest});
  if (sender.client != by) notify(sender, SND_SEQ_EVENT_PORT_UNSUBSCRIBED, sender, dest);
  if (dest.client != by) notify(dest, SND_SEQ_EVENT_PORT_UNSUBSCRIBED, sender, dest);
  announce(SND_SEQ_EVENT_PORT_UNSUBSCRIBED, sender, dest);
  closeIfUnused(dest);
  return 0;
}

// The kernel's acknowledgement of a subscription made or undone by another
// client, sent from the system's announcement port to the port itself. It
// takes a cell like any event: where the pool has none, the queue is marked
// overflowed.
void World::notify(Address owner, int type, Address sender, Address dest) {
  Client* c = client(owner.client);
  if (c == nullptr || c->kernel) return;
  // Delivered as any event is: a port that may not be written to refuses it.
  const Port* p = port(owner);
  if (p == nullptr || !(p->caps & SND_SEQ_PORT_CAP_WRITE)) return;
  Event event{};
  event.header.type = static_cast<snd_seq_event_type_t>(type);
  event.header.source = {SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE};
  event.header.dest = {static_cast<unsigned char>(owner.client), static_cast<unsigned char>(owner.port)};
  event.header.data.connect.sender = {static_cast<unsigned char>(sender.client), static_cast<unsigned char>(sender.port)};
  event.header.data.connect.dest = {static_cast<unsigned char>(dest.client), static_cast<unsigned char>(dest.port)};
  int result = 0;
  enqueue(*c, event, result);
}

std::size_t World::outputPending() const { return bridgeHandle != nullptr ? bridgeHandle->obufused : 0; }

void World::closeBridge() {
  if (client(own) == nullptr) return;
  const int bridge = own;
  removeClient(bridge);
}

void World::receive(int serial, const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return;
  std::vector<std::uint8_t>& got = received_[serial];
  got.insert(got.end(), bytes.begin(), bytes.end());
  arrivals_[serial].push_back({got.size(), now_});
}

// snd-seq-midi closes its raw MIDI output when the last subscriber leaves;
// the kernel drains the buffer onto the wire as it closes.
void World::closeIfUnused(Address address) {
  Port* p = port(address);
  if (p == nullptr || p->kind != Port::hardware || hasSubscribers(address)) return;
  p->rawTaken += static_cast<long>(p->raw.size());
  receive(p->serial, std::vector<std::uint8_t>(p->raw.begin(), p->raw.end()));
  p->raw.clear();
}

bool World::hasSubscribers(Address address) const {
  return std::any_of(subscriptions.begin(), subscriptions.end(), [&](const auto& s) { return s.second == address; });
}

void World::setReading(int number, double eventsPerSecond, Clock::time_point pausedUntil) {
  Client& c = clients.at(number);
  c.eventsPerSecond = eventsPerSecond;
  c.pausedUntil = pausedUntil;
}

void World::occupy(int number, long cells) {
  if (Client* c = client(number)) c->used += cells;
}

void World::release(int number, long cells) {
  if (Client* c = client(number)) c->used = std::max(0L, c->used - cells);
}

// The kernel announces on 0:1 to every port subscribed to it. The bridge's
// input queue overflowing loses what it held: its next read says so.
void World::announce(int type, Address a, Address b) {
  for (const auto& [sender, dest] : subscriptions) {
    if (sender.client != SND_SEQ_CLIENT_SYSTEM || sender.port != SND_SEQ_PORT_SYSTEM_ANNOUNCE) continue;
    Client* receiver = client(dest.client);
    if (receiver == nullptr) continue;
    Event event{};
    event.header.type = static_cast<snd_seq_event_type_t>(type);
    event.header.source = {SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE};
    event.header.dest = {static_cast<unsigned char>(dest.client), static_cast<unsigned char>(dest.port)};
    if (type == SND_SEQ_EVENT_PORT_SUBSCRIBED || type == SND_SEQ_EVENT_PORT_UNSUBSCRIBED) {
      event.header.data.connect.sender = {static_cast<unsigned char>(a.client), static_cast<unsigned char>(a.port)};
      event.header.data.connect.dest = {static_cast<unsigned char>(b.client), static_cast<unsigned char>(b.port)};
    } else {
      event.header.data.addr = {static_cast<unsigned char>(a.client), static_cast<unsigned char>(a.port)};
    }
    if (receiver->used + 1 > (dest.client == own ? ownInputCells : receiver->poolSize)) {
      receiver->overflowed = true;
      ++receiver->overflowMarks;
      ++lostAnnouncements_;
      continue;
    }
    receiver->used += 1;
    receiver->fifo.push_back({event, 0, 1});
  }
  if (client(own) != nullptr && !client(own)->fifo.empty()) mainLoopTurn(true);
}

void World::mainLoopTurn(bool announced) {
  if (!mainLoop || inService > 0 || inMainLoop_) return;
  if (!announced && now_ < mainLoopWakesAt_ && !wakeRung()) return;
  inMainLoop_ = true;
  mainLoop();
  inMainLoop_ = false;
  rung_.reset();
}

// What the main loop's poll sees of the pipe, without waiting.
bool World::wakeRung() {
  if (wakeFd < 0) return false;
  if (!rung_) {
    pollfd fd{wakeFd, POLLIN, 0};
    rung_ = ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
  }
  return *rung_;
}

void World::enqueue(Client& c, const Event& event, int& result) {
  std::vector<Event> packets;
  if (c.ump && event.header.type == SND_SEQ_EVENT_SYSEX && snd_seq_ev_is_variable(&event.header)) {
    // The kernel's conversion: every byte but a leading F0 and a closing
    // F7, six to a packet; a SysEx with none still makes one. Each packet
    // here keeps the bytes it stands for, F0 and F7 among them, so what the
    // program received reads as what was sent.
    const std::vector<std::uint8_t>& bytes = event.data;
    const std::size_t first = !bytes.empty() && bytes.front() == 0xF0 ? 1 : 0;
    const std::size_t last = bytes.size() > first && bytes.back() == 0xF7 ? bytes.size() - 1 : bytes.size();
    std::size_t at = 0;
    for (std::size_t end = first + 6; end < last; end += 6) {
      packets.push_back(event);
      packets.back().data.assign(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(end));
      at = end;
    }
    packets.push_back(event);
    packets.back().data.assign(bytes.begin() + static_cast<long>(at), bytes.end());
    for (Event& packet : packets) packet.header.flags = (packet.header.flags & ~SND_SEQ_EVENT_LENGTH_MASK) | SND_SEQ_EVENT_LENGTH_FIXED;
  } else {
    packets.push_back(event);
  }
  const long cells = c.ump ? static_cast<long>(packets.size()) : cellsOf(event);
  // An event whose data needs as many cells as the whole pool can never
  // fit: the kernel answers -ENOMEM, and marks the queue overflowed as it
  // does for want of room.
  if (!c.ump && cells - 1 >= c.poolSize) {
    c.overflowed = true;
    ++c.overflowMarks;
    result = -ENOMEM;
    return;
  }
  if (c.poolSize - c.used < cells) {
    // Nonblocking senders are refused, and the receiver's queue is marked
    // overflowed: the kernel empties it at the receiver's next read.
    c.overflowed = true;
    ++c.overflowMarks;
    result = -EAGAIN;
    return;
  }
  const int serial = serialOf({event.header.dest.client, event.header.dest.port});
  for (Event& packet : packets) {
    const long packetCells = c.ump ? 1 : cells;
    c.used += packetCells;
    if (!snd_seq_ev_is_variable(&event.header)) packet.data = spelledOut(event.header);
    c.fifo.push_back({std::move(packet), serial, packetCells});
  }
}

// An event into a raw MIDI buffer, as the kernel writes it there. A SysEx
// event goes byte for byte and ends running status; any other goes through
// the port's decoder, which leaves out a channel status repeated from the
// last one it wrote. snd-virmidi's buffer takes what fits of each;
// snd-seq-midi writes a message whole or not at all, a SysEx in pieces of
// 32 bytes up to the first that does not fit, and begins decoding afresh
// after a message it lost.
void World::toRaw(Port& p, const Event& event) {
  if (!p.decoder) p.decoder = newDecoder();
  const bool whole = p.kind == Port::hardware;
  auto write = [&](const std::uint8_t* bytes, std::size_t count) {
    if (whole && static_cast<long>(count) > p.rawSize - static_cast<long>(p.raw.size())) {
      p.rawDropped += static_cast<long>(count);
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (static_cast<long>(p.raw.size()) < p.rawSize) p.raw.push_back(bytes[i]);
      else ++p.rawDropped;
    }
    return true;
  };
  if (event.header.type == SND_SEQ_EVENT_SYSEX) {
    if (!snd_seq_ev_is_variable(&event.header)) return;
    constexpr std::size_t piece = 32;
    std::size_t at = 0;
    for (; at < event.data.size(); at += piece)
      if (!write(event.data.data() + at, std::min(piece, event.data.size() - at))) {
        p.rawDropped += static_cast<long>(event.data.size() - std::min(event.data.size(), at + piece));
        break;
      }
    if (at > 0) rawEvents_[p.serial].emplace_back(event.data.begin(), event.data.begin() + static_cast<long>(std::min(at, event.data.size())));
    snd_midi_event_reset_decode(p.decoder.get());
    return;
  }
  unsigned char bytes[16];
  snd_seq_event_t copy = event.header;
  const long length = snd_midi_event_decode(p.decoder.get(), bytes, sizeof bytes, &copy);
  if (length <= 0) return;
  if (!write(bytes, static_cast<std::size_t>(length))) snd_midi_event_reset_decode(p.decoder.get());
  else rawEvents_[p.serial].push_back(spelledOut(event.header));
}

int World::deliver(const Event& event) {
  const Address dest{event.header.dest.client, event.header.dest.port};
  Client* c = client(dest.client);
  if (c == nullptr) return -ENOENT;
  // The kernel looks at the client's filter before the port is looked up.
  if (!c->acceptedTypes.empty() && !c->acceptedTypes.contains(event.header.type)) return -ENOENT;
  Port* p = port(dest);
  if (p == nullptr) return -ENOENT;
  if (!(p->caps & SND_SEQ_PORT_CAP_WRITE)) return -EPERM;
  int result = 0;
  if (!c->kernel) {
    enqueue(*c, event, result);
    return result;
  }
  switch (p->kind) {
    case Port::through: {
      // Passed on to every subscriber, from the port itself; what one of
      // them refuses is lost to it alone.
      // The first refusal is the sender's answer, as the kernel saves it
      // and goes on to the next subscriber.
      Event passed = event;
      passed.header.source = {static_cast<unsigned char>(dest.client), static_cast<unsigned char>(dest.port)};
      int first = 0;
      for (const auto& [from, to] : subscriptions) {
        if (from != dest) continue;
        passed.header.dest = {static_cast<unsigned char>(to.client), static_cast<unsigned char>(to.port)};
        if (const int refused = deliver(passed); refused < 0 && first == 0) first = refused;
      }
      return first;
    }
    case Port::virmidi:
      // snd-virmidi passes on events from any sender while anyone at all is
      // subscribed to the port, and ignores every event, unseen, while
      // nobody is or while nobody has its raw side open.
      if (hasSubscribers(dest) && p->rawOpen) toRaw(*p, event);
      return 0;
    case Port::hardware:
      // snd-seq-midi's device is open while anyone is subscribed to the
      // port; closed, it refuses.
      if (!hasSubscribers(dest)) return -ENODEV;
      toRaw(*p, event);
      return 0;
    default:
      return 0;
  }
}

void World::sleepUntil(Clock::time_point until) {
  longestWait = std::max(longestWait, until - now_);
  if (onWait) onWait();
  run(until);
}

void World::run(Clock::time_point until) {
  rung_.reset();
  while (now_ < until) {
    const Clock::duration dt = std::min(step, until - now_);
    now_ += dt;
    readPrograms(dt, now_);
    mainLoopTurn(client(own) != nullptr && !client(own)->fifo.empty());
  }
}

void World::settle(Clock::duration longest) {
  const Clock::time_point until = now_ + longest;
  auto busy = [this] {
    for (const auto& [number, c] : clients) {
      if (number != own && (!c.fifo.empty() || !c.taken.empty())) return true;
      for (const auto& [n, p] : c.ports)
        if (!p.raw.empty() && p.rawRate > 0) return true;
    }
    return false;
  };
  while (now_ < until && busy()) run(std::min(until, now_ + std::chrono::milliseconds(50)));
}

void World::readPrograms(Clock::duration dt, Clock::time_point at) {
  const double seconds = std::chrono::duration<double>(dt).count();
  for (auto& [number, c] : clients) {
    if (number == own) continue;
    for (auto& [n, p] : c.ports) {
      if (p.kind != Port::virmidi && p.kind != Port::hardware) continue;
      p.rawCredit = std::min(p.rawCredit + p.rawRate * seconds, static_cast<double>(p.rawSize));
      std::vector<std::uint8_t> took;
      while (p.rawCredit >= 1 && !p.raw.empty()) {
        took.push_back(p.raw.front());
        p.raw.pop_front();
        ++p.rawTaken;
        p.rawCredit -= 1;
      }
      receive(p.serial, took);
      if (p.raw.empty()) p.rawCredit = std::min(p.rawCredit, 1.0);
    }
    if (c.kernel || at < c.pausedUntil) continue;
    if (c.eventsPerSecond < 0) c.readCredit = 1e9;
    else c.readCredit = std::min(c.readCredit + c.eventsPerSecond * seconds, static_cast<double>(c.poolSize) + 500);
    while (c.readCredit >= 1) {
      if (c.taken.empty()) {
        // A read from the kernel: after an overflow it empties the queue
        // and says so (-ENOSPC) instead.
        if (c.overflowed) {
          for (const Client::Queued& q : c.fifo) c.used -= q.cells;
          c.fifo.clear();
          c.overflowed = false;
          ++c.overflows;
          continue;
        }
        if (c.fifo.empty()) break;
        std::size_t room = c.inputBufferBytes > 0 ? c.inputBufferBytes : sizeof(snd_seq_event_t);
        do {
          const std::size_t bytes = sizeof(snd_seq_event_t) +
                                    (snd_seq_ev_is_variable(&c.fifo.front().event.header) ? c.fifo.front().event.data.size() : 0);
          if (bytes > room && !c.taken.empty()) break;
          room -= std::min(room, bytes);
          c.used -= c.fifo.front().cells;
          c.taken.push_back(std::move(c.fifo.front()));
          c.fifo.pop_front();
        } while (!c.fifo.empty() && room >= sizeof(snd_seq_event_t));
      }
      Client::Queued q = std::move(c.taken.front());
      c.taken.pop_front();
      c.readCredit -= 1;
      receive(q.serial, q.event.data);
    }
    if (c.fifo.empty() && c.taken.empty()) c.readCredit = std::min(c.readCredit, 1.0);
  }
}

std::string World::procText(int card, int device) {
  for (auto& [number, c] : clients) {
    if (c.card != card || device != 0) continue;
    for (auto& [n, p] : c.ports) {
      char text[512];
      if (p.kind == Port::virmidi && !p.rawOpen) {
        std::snprintf(text, sizeof text, "VirMIDI %d-0\n\nOutput 0\n  Tx bytes     : 0\nInput 0\n  Rx bytes     : %ld\n",
                      card, p.rawTaken + static_cast<long>(p.raw.size()));
        return text;
      }
      if (p.kind == Port::virmidi) {
        std::snprintf(text, sizeof text,
                      "VirMIDI %d-0\n\nOutput 0\n  Tx bytes     : 0\nInput 0\n  Rx bytes     : %ld\n"
                      "  Buffer size  : %ld\n  Avail        : %zu\n  Overruns     : 0\n",
                      card, p.rawTaken + static_cast<long>(p.raw.size()), p.rawSize, p.raw.size());
        return text;
      }
      if (p.kind == Port::hardware) {
        bool open = false;
        for (const auto& s : subscriptions) open = open || s.second == Address{number, n};
        if (open)
          std::snprintf(text, sizeof text,
                        "Serial MIDI %d\n\nOutput 0\n  Tx bytes     : %ld\n  Mode         : direct\n"
                        "  Buffer size  : %ld\n  Avail        : %ld\n",
                        card, p.rawTaken, p.rawSize, p.rawSize - static_cast<long>(p.raw.size()));
        else
          std::snprintf(text, sizeof text, "Serial MIDI %d\n\nOutput 0\n  Tx bytes     : %ld\n", card, p.rawTaken);
        return text;
      }
    }
  }
  return {};
}

std::string World::substreamName(int card, int device, int substream) {
  for (auto& [number, c] : clients)
    if (c.card == card && device == 0 && substream == 0)
      for (auto& [n, p] : c.ports)
        if (p.kind == Port::hardware) return p.name;
  return {};
}

}  // namespace fakeAlsa

// The seams of the service (midi/alsa/system.cpp and pool.cpp in the
// product), answered from the model.
namespace alsa {

Sequencer& sequencer() { return fakeAlsa::world().service(); }

std::string readKernelText(const char* path) {
  int card, device;
  if (std::sscanf(path, "/proc/asound/card%d/midi%d", &card, &device) != 2) return {};
  return fakeAlsa::world().procText(card, device);
}

std::string rawSubstreamName(int card, int device, int substream) {
  return fakeAlsa::world().substreamName(card, device, substream);
}

Pool inputPool(int, int client) {
  const fakeAlsa::Client* c = fakeAlsa::world().client(client);
  if (c == nullptr || c->kernel) return {-1, 0};
  const long size = client == fakeAlsa::world().own ? fakeAlsa::world().ownInputCells : c->poolSize;
  return {size - c->used, size};
}

}  // namespace alsa

// The bridge's wake-up pipe is the system's, as in the product: the model
// passes the call on, and notes the read end of the first pipe made once the
// bridge has its client, as it opens, to see the reader's ring as the main
// loop's poll would.
extern "C" int pipe2(int fds[2], int flags) noexcept {
  using System = int (*)(int*, int);
  static const auto system = reinterpret_cast<System>(::dlsym(RTLD_NEXT, "pipe2"));
  const int made = system(fds, flags);
  fakeAlsa::World* w = fakeAlsa::current().get();
  if (made == 0 && w != nullptr && w->bridgeHandle != nullptr && w->wakeFd < 0) w->wakeFd = fds[0];
  return made;
}

using fakeAlsa::world;

namespace {

void copyName(char (&to)[64], const std::string& from) { std::snprintf(to, sizeof to, "%s", from.c_str()); }

void fillClient(snd_seq_client_info_t* info, int number, const fakeAlsa::Client& c) {
  info->client = number;
  info->type = c.kernel ? SND_SEQ_KERNEL_CLIENT : SND_SEQ_USER_CLIENT;
  copyName(info->name, c.name);
  info->card = c.card;
  info->numPorts = static_cast<int>(c.ports.size());
  info->pid = c.kernel ? -1 : c.pid;
  info->midiVersion = c.ump ? 1 : 0;
}

void fillPort(snd_seq_port_info_t* info, int client, int number, const fakeAlsa::Port& p) {
  info->addr = {static_cast<unsigned char>(client), static_cast<unsigned char>(number)};
  copyName(info->name, p.name);
  info->caps = p.caps;
  info->type = p.type;
}

// A call of the service into the sequencer, during which the main loop
// cannot take its turn.
struct InService {
  InService() { ++world().inService; }
  ~InService() { --world().inService; }
  InService(const InService&) = delete;
  InService& operator=(const InService&) = delete;
};

// The kernel's write(): events one after another; one refused ends the
// write, which returns the bytes taken before it, or its error.
ssize_t kernelWrite(snd_seq_t* seq, const unsigned char* buffer, std::size_t length) {
  const InService inService;
  if (world().beforeDelivery) std::exchange(world().beforeDelivery, nullptr)();
  std::size_t written = 0;
  while (written + sizeof(snd_seq_event_t) <= length) {
    fakeAlsa::Event event{};
    std::memcpy(&event.header, buffer + written, sizeof event.header);
    event.header.source.client = static_cast<unsigned char>(seq->client);
    std::size_t size = sizeof event.header;
    if (snd_seq_ev_is_variable(&event.header)) {
      const std::size_t dataLength = event.header.data.ext.len;
      const unsigned char* data = buffer + written + sizeof event.header;
      event.data.assign(data, data + dataLength);
      size += dataLength;
    }
    if (const int result = world().deliver(event); result < 0) {
      if (written > 0) return static_cast<ssize_t>(written);
      return result;
    }
    written += size;
  }
  return static_cast<ssize_t>(written);
}

}  // namespace

int snd_lib_error_set_handler(snd_lib_error_handler_t) { return 0; }

int snd_seq_open(snd_seq_t** handle, const char*, int, int) {
  const InService inService;
  fakeAlsa::World& w = world();
  ++w.openedWithSystemConfiguration;
  const int number = w.addProgram("Client", w.ownInputCells);
  w.own = number;
  w.clients.at(number).eventsPerSecond = 0;
  auto* seq = new snd_seq_t;
  seq->client = number;
  seq->obuf.resize(w.outputBufferSize);
  w.bridgeHandle = seq;
  *handle = seq;
  return 0;
}

// Opens as snd_seq_open does, for a configuration that makes "default" the
// kernel's sequencer, as alsa-lib would; any other is refused.
int snd_seq_open_lconf(snd_seq_t** handle, const char* name, int streams, int mode, snd_config_t* config) {
  snd_config_t* type = nullptr;
  const char* kind = nullptr;
  if (snd_config_search(config, ("seq." + std::string(name) + ".type").c_str(), &type) < 0 ||
      snd_config_get_string(type, &kind) < 0 || std::string(kind) != "hw")
    return -ENOENT;
  const int err = snd_seq_open(handle, name, streams, mode);
  --world().openedWithSystemConfiguration;
  return err;
}

int snd_seq_close(snd_seq_t* handle) {
  delete handle;
  return 0;
}

int snd_seq_client_id(snd_seq_t* handle) { return handle->client; }

int snd_seq_set_client_name(snd_seq_t* handle, const char* name) {
  const InService inService;
  world().clients.at(handle->client).name = name;
  world().announce(SND_SEQ_EVENT_CLIENT_CHANGE, {handle->client, 0});
  return 0;
}

int snd_seq_poll_descriptors_count(snd_seq_t*, short) { return 1; }

int snd_seq_poll_descriptors(snd_seq_t*, struct pollfd* fds, unsigned int space, short events) {
  if (space < 1) return 0;
  fds[0] = {-1, events, 0};
  return 1;
}

size_t snd_seq_client_info_sizeof() { return sizeof(snd_seq_client_info_t); }
void snd_seq_client_info_set_client(snd_seq_client_info_t* info, int client) { info->client = client; }
int snd_seq_client_info_get_client(const snd_seq_client_info_t* info) { return info->client; }
snd_seq_client_type_t snd_seq_client_info_get_type(const snd_seq_client_info_t* info) { return info->type; }
const char* snd_seq_client_info_get_name(snd_seq_client_info_t* info) { return info->name; }
int snd_seq_client_info_get_card(const snd_seq_client_info_t* info) { return info->card; }
int snd_seq_client_info_get_num_ports(const snd_seq_client_info_t* info) { return info->numPorts; }
int snd_seq_client_info_get_pid(const snd_seq_client_info_t* info) { return info->pid; }
// alsa-lib 1.2.10 and later; the service looks for it as it runs.
extern "C" int snd_seq_client_info_get_midi_version(const snd_seq_client_info_t* info) { return info->midiVersion; }

int snd_seq_get_any_client_info(snd_seq_t*, int client, snd_seq_client_info_t* info) {
  const fakeAlsa::Client* c = world().client(client);
  if (c == nullptr) return -ENOENT;
  fillClient(info, client, *c);
  return 0;
}

int snd_seq_query_next_client(snd_seq_t*, snd_seq_client_info_t* info) {
  const auto next = world().clients.upper_bound(info->client);
  if (next == world().clients.end()) return -ENOENT;
  fillClient(info, next->first, next->second);
  return 0;
}

size_t snd_seq_port_info_sizeof() { return sizeof(snd_seq_port_info_t); }
void snd_seq_port_info_set_client(snd_seq_port_info_t* info, int client) { info->addr.client = static_cast<unsigned char>(client); }
void snd_seq_port_info_set_port(snd_seq_port_info_t* info, int port) { info->addr.port = static_cast<unsigned char>(port); }
void snd_seq_port_info_set_name(snd_seq_port_info_t* info, const char* name) { copyName(info->name, name); }
void snd_seq_port_info_set_capability(snd_seq_port_info_t* info, unsigned int caps) { info->caps = caps; }
void snd_seq_port_info_set_type(snd_seq_port_info_t* info, unsigned int type) { info->type = type; }
void snd_seq_port_info_set_port_specified(snd_seq_port_info_t* info, int specified) { info->specified = specified; }
int snd_seq_port_info_get_port(const snd_seq_port_info_t* info) { return info->addr.port; }
const char* snd_seq_port_info_get_name(const snd_seq_port_info_t* info) { return info->name; }
unsigned int snd_seq_port_info_get_capability(const snd_seq_port_info_t* info) { return info->caps; }
unsigned int snd_seq_port_info_get_type(const snd_seq_port_info_t* info) { return info->type; }

int snd_seq_get_any_port_info(snd_seq_t*, int client, int port, snd_seq_port_info_t* info) {
  const fakeAlsa::Port* p = world().port({client, port});
  if (p == nullptr) return -ENOENT;
  fillPort(info, client, port, *p);
  return 0;
}

int snd_seq_query_next_port(snd_seq_t*, snd_seq_port_info_t* info) {
  const fakeAlsa::Client* c = world().client(info->addr.client);
  if (c == nullptr) return -ENOENT;
  // The kernel looks from the next number up, so that -1 (255) asks for
  // the first.
  const auto next = c->ports.lower_bound(static_cast<unsigned char>(info->addr.port + 1));
  if (next == c->ports.end()) return -ENOENT;
  fillPort(info, info->addr.client, next->first, next->second);
  return 0;
}

int snd_seq_create_port(snd_seq_t* handle, snd_seq_port_info_t* info) {
  const InService inService;
  const int at = info->specified > 0 ? info->addr.port : -1;
  if (at >= 0 && world().port({handle->client, at}) != nullptr) return -EBUSY;
  const int port = world().addPort(handle->client, info->name, info->caps, info->type, at);
  info->addr = {static_cast<unsigned char>(handle->client), static_cast<unsigned char>(port)};
  return 0;
}

int snd_seq_create_simple_port(snd_seq_t* handle, const char* name, unsigned int caps, unsigned int type) {
  const InService inService;
  return world().addPort(handle->client, name, caps, type);
}

int snd_seq_connect_from(snd_seq_t* handle, int myPort, int sourceClient, int sourcePort) {
  const InService inService;
  return world().subscribe({sourceClient, sourcePort}, {handle->client, myPort}, handle->client);
}

int snd_seq_connect_to(snd_seq_t* handle, int myPort, int destClient, int destPort) {
  const InService inService;
  return world().subscribe({handle->client, myPort}, {destClient, destPort}, handle->client);
}

int snd_seq_disconnect_to(snd_seq_t* handle, int myPort, int destClient, int destPort) {
  const InService inService;
  return world().unsubscribe({handle->client, myPort}, {destClient, destPort}, handle->client);
}

size_t snd_seq_query_subscribe_sizeof() { return sizeof(snd_seq_query_subscribe_t); }
void snd_seq_query_subscribe_set_root(snd_seq_query_subscribe_t* info, const snd_seq_addr_t* addr) { info->root = *addr; }
void snd_seq_query_subscribe_set_type(snd_seq_query_subscribe_t* info, snd_seq_query_subs_type_t type) { info->type = type; }
void snd_seq_query_subscribe_set_index(snd_seq_query_subscribe_t* info, int index) { info->index = index; }
int snd_seq_query_subscribe_get_index(const snd_seq_query_subscribe_t* info) { return info->index; }
const snd_seq_addr_t* snd_seq_query_subscribe_get_addr(const snd_seq_query_subscribe_t* info) { return &info->addr; }

int snd_seq_query_port_subscribers(snd_seq_t*, snd_seq_query_subscribe_t* query) {
  const fakeAlsa::Address root{query->root.client, query->root.port};
  int index = 0;
  for (const auto& [from, to] : world().subscriptions) {
    const bool matches = query->type == SND_SEQ_QUERY_SUBS_READ ? from == root : to == root;
    if (!matches) continue;
    if (index++ == query->index) {
      const fakeAlsa::Address other = query->type == SND_SEQ_QUERY_SUBS_READ ? to : from;
      query->addr = {static_cast<unsigned char>(other.client), static_cast<unsigned char>(other.port)};
      return 0;
    }
  }
  return -ENOENT;
}

ssize_t snd_seq_event_length(snd_seq_event_t* ev) {
  ssize_t length = sizeof(snd_seq_event_t);
  if (snd_seq_ev_is_variable(ev)) length += ev->data.ext.len;
  return length;
}

// alsa-lib's output buffer: an event and its data, copied in if they fit.
int snd_seq_event_output_buffer(snd_seq_t* seq, snd_seq_event_t* ev) {
  const std::size_t length = static_cast<std::size_t>(snd_seq_event_length(ev));
  if (seq->obuf.size() - seq->obufused < length) return -EAGAIN;
  std::memcpy(seq->obuf.data() + seq->obufused, ev, sizeof *ev);
  if (snd_seq_ev_is_variable(ev))
    std::memcpy(seq->obuf.data() + seq->obufused + sizeof *ev, ev->data.ext.ptr, ev->data.ext.len);
  seq->obufused += length;
  return static_cast<int>(seq->obufused);
}

// As alsa-lib's: it means to answer -EAGAIN after some progress with what
// is left, but never counts the progress, so any error comes back as it is.
int snd_seq_drain_output(snd_seq_t* seq) {
  while (seq->obufused > 0) {
    const ssize_t result = kernelWrite(seq, seq->obuf.data(), seq->obufused);
    if (result < 0) return static_cast<int>(result);
    std::memmove(seq->obuf.data(), seq->obuf.data() + result, seq->obufused - static_cast<std::size_t>(result));
    seq->obufused -= static_cast<std::size_t>(result);
  }
  return 0;
}

int snd_seq_extract_output(snd_seq_t* seq, snd_seq_event_t** evRes) {
  if (evRes != nullptr) *evRes = nullptr;
  if (seq->obufused < sizeof(snd_seq_event_t)) return -ENOENT;
  snd_seq_event_t ev;
  std::memcpy(&ev, seq->obuf.data(), sizeof ev);
  const std::size_t length = static_cast<std::size_t>(snd_seq_event_length(&ev));
  if (evRes != nullptr) {
    seq->tmpbuf.assign(seq->obuf.begin(), seq->obuf.begin() + static_cast<long>(length));
    *evRes = reinterpret_cast<snd_seq_event_t*>(seq->tmpbuf.data());
  }
  seq->obufused -= length;
  std::memmove(seq->obuf.data(), seq->obuf.data() + length, seq->obufused);
  return 0;
}

int snd_seq_drop_output_buffer(snd_seq_t* seq) {
  seq->obufused = 0;
  return 0;
}

int snd_seq_event_output_direct(snd_seq_t* seq, snd_seq_event_t* ev) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(snd_seq_event_length(ev)));
  std::memcpy(bytes.data(), ev, sizeof *ev);
  if (snd_seq_ev_is_variable(ev)) std::memcpy(bytes.data() + sizeof *ev, ev->data.ext.ptr, ev->data.ext.len);
  const ssize_t result = kernelWrite(seq, bytes.data(), bytes.size());
  return static_cast<int>(result);
}

// The kernel's read(): -ENOSPC once after the queue overflowed, which
// empties it; -EAGAIN when nothing waits.
int snd_seq_event_input(snd_seq_t* seq, snd_seq_event_t** ev) {
  fakeAlsa::Client& own = world().clients.at(seq->client);
  if (own.overflowed) {
    own.fifo.clear();
    own.used = 0;
    own.overflowed = false;
    ++own.overflows;
    return -ENOSPC;
  }
  if (own.fifo.empty()) return -EAGAIN;
  seq->input = std::move(own.fifo.front().event);
  own.used -= own.fifo.front().cells;
  own.fifo.pop_front();
  *ev = &seq->input.header;
  return static_cast<int>(own.fifo.size());
}


int snd_seq_event_output_pending(snd_seq_t* seq) { return static_cast<int>(seq->obufused); }

size_t snd_seq_get_output_buffer_size(snd_seq_t* seq) { return seq->obuf.size(); }
