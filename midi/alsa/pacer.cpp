#include "midi/alsa/pacer.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// In service_alsa_pool.cpp: the free input cells of any client, or -1 for a
// client without an input queue of its own.
int inputCellsFree(int fd, int client);

namespace {

using Clock = std::chrono::steady_clock;

// Where an event waits until its receiver takes it. Free room is kept as an
// estimate that only errs low and is asked anew only when it runs short, so a
// receiver that keeps up costs no request per event.
struct Buffer {
  enum Kind : unsigned { pool, rawOutput, rawInput } kind;
  int client = 0;     // pool: the receiving user client
  int card = 0;       // raw MIDI: /proc/asound/cardC/midiD, substream S
  int device = 0;
  int substream = 0;
  long estimate = 0;  // free cells, or free bytes above a raw port's wake reserve
  long capacity = LONG_MAX;

  unsigned long long key() const {
    return kind == pool ? static_cast<unsigned long long>(client)
                        : 1ull << 40 | static_cast<unsigned long long>(kind) << 32 | card << 16 | device << 8 | substream;
  }
};

// How a raw port has drained, kept across look-ups of what lies behind a
// destination: the free bytes it should show, unless it drained, after what
// was written since it was last asked; the polls since it last showed
// progress and since it was last woken; for an output, the bytes its driver
// had taken when last asked, and until when its wire, at 3,125 bytes a
// second, may still be busy with what the driver took.
struct Progress {
  long expectedFree = 0;
  long stillPolls = 0;
  long pollsSinceWake = 0;
  long taken = -1;
  Clock::time_point wireBusyUntil{};
  bool wakePending = false;  // a wake-up byte went and no progress has been seen since
  bool pullsOnWrite = false;  // the driver was seen to take bytes only when written to
};

struct Room {
  long free;  // negative: cannot be seen
  long capacity;
  long taken = -1;  // raw MIDI output: bytes its driver has taken since it opened
};

constexpr Room unseen{-1, 0};
constexpr long unpaced = LONG_MAX / 2;
// A receiver that makes no progress for a second is given up on, and a raw
// MIDI output only once its wire has had time to put out everything its
// driver took (some hold many kilobytes). Counted in polls rather than read
// off a clock, so that a machine that stood still for a while (suspended, or a
// virtual machine held up) does not look like a receiver that did.
constexpr auto giveUpAfter = std::chrono::seconds(1);
constexpr auto cellPoll = std::chrono::microseconds(100);
// A raw port drains about 31 bytes in 10 ms at MIDI wire speed.
constexpr auto rawPoll = std::chrono::milliseconds(10);
constexpr long wireBytesPerSecond = 3125;
// Some drivers (serial UARTs among them) take bytes from a raw port's buffer
// only when it is written to: a full buffer would never make room again. So
// the buffer keeps the last bytes of its room for wake-ups, one byte of the
// message every 250 ms while the port makes no progress: 100 bytes last 25 s.
constexpr long wakeReserve = 100;
constexpr long wakePolls = 25;
// Such a driver also keeps what it had no room for at the last write until
// the next one, which may never come: the bridge may be about to exit, or its
// host to pause. So the piece that ends an event goes alone, once the wire
// has had time to make room for it and for all the buffer holds, and the
// driver takes everything at that write. The serial UART driver also puts out
// its part select again after three seconds without a write, which this wait,
// at most the time 4 KiB take on the wire, stays under.
constexpr auto lastPieceMargin = std::chrono::milliseconds(5);

snd_seq_t* seq = nullptr;
std::mutex* seqLock = nullptr;
void (*flushHeldEvents)() = nullptr;
int seqFd = -1;

// The buffers behind each destination as last looked up, and those of the
// destination of the latest event, with their estimates.
//
// None of them is ever destroyed: the process exits from the reader while the
// main loop may still forget destinations.
std::unordered_map<int, std::vector<Buffer>>& behind = *new std::unordered_map<int, std::vector<Buffer>>;
std::vector<Buffer>& current = *new std::vector<Buffer>;
int currentDestination = -1;
bool currentStale = true;
// Receivers not waited for until they make room.
std::unordered_set<unsigned long long>& stalled = *new std::unordered_set<unsigned long long>;
std::unordered_map<unsigned long long, Progress>& progressOf = *new std::unordered_map<unsigned long long, Progress>;
// The raw outputs written to, for draining at exit.
std::vector<Buffer>& rawOutputs = *new std::vector<Buffer>;

int addressOf(int client, int port) { return client << 8 | port; }

// The raw MIDI buffers of one device, as /proc/asound lists them for each
// open substream: for an output the room left, for an input the bytes
// waiting to be read.
struct Substream {
  bool output;
  int number;
  long size = -1;
  long avail = -1;
  long taken = -1;  // output: "Tx bytes"
};

std::vector<Substream> rawSubstreams(int card, int device) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/asound/card%d/midi%d", card, device);
  std::ifstream file(path);
  std::vector<Substream> substreams;
  for (std::string line; std::getline(file, line);) {
    int number;
    long value;
    if (std::sscanf(line.c_str(), "Output %d", &number) == 1) substreams.push_back({true, number});
    else if (std::sscanf(line.c_str(), "Input %d", &number) == 1) substreams.push_back({false, number});
    else if (substreams.empty()) continue;
    else if (std::sscanf(line.c_str(), " Buffer size : %ld", &value) == 1) substreams.back().size = value;
    else if (std::sscanf(line.c_str(), " Avail : %ld", &value) == 1) substreams.back().avail = value;
    else if (std::sscanf(line.c_str(), " Tx bytes : %ld", &value) == 1) substreams.back().taken = value;
  }
  return substreams;
}

Room roomIn(const Buffer& buffer) {
  if (buffer.kind == Buffer::pool) {
    const int free = inputCellsFree(seqFd, buffer.client);
    return free < 0 ? unseen : Room{free, LONG_MAX};
  }
  Room room = unseen;
  for (const Substream& s : rawSubstreams(buffer.card, buffer.device)) {
    if (s.size < 0 || s.avail < 0) continue;  // not open
    if (buffer.kind == Buffer::rawOutput && s.output && s.number == buffer.substream) return {s.avail, s.size, s.taken};
    // snd-virmidi hands each event to every open input of the device.
    if (buffer.kind == Buffer::rawInput && !s.output) {
      const Room input{s.size - s.avail, s.size};
      room = room.free < 0 ? input : Room{std::min(room.free, input.free), std::min(room.capacity, input.capacity)};
    }
  }
  return room;
}

long unitsFor(const Buffer& buffer, const snd_seq_event_t& event) {
  const long length = snd_seq_ev_is_variable(&event) ? static_cast<long>(event.data.ext.len) : 0;
  if (buffer.kind == Buffer::pool) {
    constexpr long cell = sizeof(snd_seq_event_t);
    return 1 + (length + cell - 1) / cell;
  }
  // A fixed-length event becomes at most three MIDI bytes.
  return snd_seq_ev_is_variable(&event) ? length : 3;
}

// A kernel port's own buffer, where the port is a raw MIDI port we can map:
// snd-seq-midi numbers its ports device * 32 + substream, in one client per
// card; snd-virmidi names its port after its card and device.
bool rawBufferOf(const snd_seq_client_info_t* client, const snd_seq_port_info_t* port, Buffer& buffer) {
  const int card = snd_seq_client_info_get_card(client);
  if (card < 0) return false;
  const int number = snd_seq_port_info_get_port(port);
  if (snd_seq_port_info_get_type(port) & SND_SEQ_PORT_TYPE_HARDWARE) {
    buffer = {.kind = Buffer::rawOutput, .card = card, .device = number / 32, .substream = number % 32};
    return true;
  }
  int virCard, virDevice;
  if (std::sscanf(snd_seq_port_info_get_name(port), "VirMIDI %d-%d", &virCard, &virDevice) == 2 && virCard == card) {
    buffer = {.kind = Buffer::rawInput, .card = card, .device = virDevice};
    return true;
  }
  return false;
}

// The buffers one port's events land in. `forwarded` is set for the
// receivers of a forwarding port, whose own forwarding is not followed.
void collectBuffers(int clientNumber, int portNumber, bool forwarded, std::vector<Buffer>& buffers) {
  snd_seq_client_info_t* client;
  snd_seq_port_info_t* port;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&port);
  if (snd_seq_get_any_client_info(seq, clientNumber, client) < 0) return;
  if (snd_seq_client_info_get_type(client) == SND_SEQ_USER_CLIENT) {
    buffers.push_back({.kind = Buffer::pool, .client = clientNumber});
    return;
  }
  if (snd_seq_get_any_port_info(seq, clientNumber, portNumber, port) < 0) return;
  Buffer raw{};
  if (rawBufferOf(client, port, raw)) {
    buffers.push_back(raw);
    return;
  }
  // A kernel port that can also be read from, such as Midi Through, passes
  // each event on to the ports subscribed to it.
  if (forwarded || !(snd_seq_port_info_get_capability(port) & SND_SEQ_PORT_CAP_READ)) return;
  snd_seq_query_subscribe_t* query;
  snd_seq_query_subscribe_alloca(&query);
  snd_seq_addr_t root{static_cast<unsigned char>(clientNumber), static_cast<unsigned char>(portNumber)};
  snd_seq_query_subscribe_set_root(query, &root);
  snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_READ);
  snd_seq_query_subscribe_set_index(query, 0);
  while (snd_seq_query_port_subscribers(seq, query) >= 0) {
    const snd_seq_addr_t* receiver = snd_seq_query_subscribe_get_addr(query);
    collectBuffers(receiver->client, receiver->port, true, buffers);
    snd_seq_query_subscribe_set_index(query, snd_seq_query_subscribe_get_index(query) + 1);
  }
}

void switchTo(int destination, int clientNumber, int portNumber) {
  auto found = behind.find(destination);
  if (found == behind.end()) {
    std::vector<Buffer> buffers;
    collectBuffers(clientNumber, portNumber, false, buffers);
    found = behind.emplace(destination, std::move(buffers)).first;
  }
  current = found->second;
  currentDestination = destination;
  currentStale = false;
}

// Every wait lets go of the handle: the main loop may need it meanwhile to
// deliver a setup change.
void sleepUntil(Clock::time_point until) {
  seqLock->unlock();
  std::this_thread::sleep_until(until);
  seqLock->lock();
}

// Waits until a user client has `needed` free input cells, or it is given
// up on; returns the free cells last seen.
long waitForCells(Buffer& buffer, long needed) {
  Room room = roomIn(buffer);
  if (room.free < 0) return unpaced;
  if (room.free >= needed) stalled.erase(buffer.key());
  for (long stillPolls = 0; room.free < needed && !stalled.contains(buffer.key());) {
    sleepUntil(Clock::now() + cellPoll);
    const Room now = roomIn(buffer);
    if (now.free < 0) return unpaced;
    stillPolls = now.free > room.free ? 0 : stillPolls + 1;
    room = now;
    if (room.free >= needed) stalled.erase(buffer.key());
    if (stillPolls >= giveUpAfter / cellPoll) stalled.insert(buffer.key());
  }
  return room.free;
}

// Asks a raw port for its room and keeps count of its progress.
Room observe(Buffer& buffer, Progress& progress) {
  const Room room = roomIn(buffer);
  if (room.free < 0) return room;
  buffer.capacity = std::max(room.capacity - wakeReserve, 1L);
  if (room.free > progress.expectedFree) {
    progress.stillPolls = progress.pollsSinceWake = 0;
    // A reader, not the driver, empties a virtual port's raw side.
    if (progress.wakePending && buffer.kind == Buffer::rawOutput) progress.pullsOnWrite = true;
  }
  progress.wakePending = false;
  progress.expectedFree = room.free;
  if (room.taken >= 0) {
    if (progress.taken >= 0 && room.taken > progress.taken) {
      const auto wireTime = std::chrono::milliseconds((room.taken - progress.taken) * 1000 / wireBytesPerSecond);
      progress.wireBusyUntil = std::max(progress.wireBusyUntil, Clock::now()) + wireTime;
    }
    progress.taken = room.taken;
  }
  return room;
}

// Returns once the wire has had time to take what the port's buffer holds
// and `needed` bytes more, counted from now, when what was sent before has
// just been written.
void awaitWireRoom(Buffer& buffer, Progress& progress, long needed) {
  const auto wrote = Clock::now();
  const Room room = observe(buffer, progress);
  if (room.free < 0) return;
  const long held = room.capacity - room.free;
  const auto until = wrote + std::chrono::microseconds((held + needed) * 1'000'000 / wireBytesPerSecond) + lastPieceMargin;
  sleepUntil(until);
}

// How many of an event's `needed` bytes may go to a raw port now: all of
// them once there is room; for a variable-length event, as many as there is
// room for after a poll, or one byte to wake the driver. Waits while the port
// drains, until it is given up on; then all of them go.
long rawPiece(Buffer& buffer, long needed, bool variable) {
  const auto [found, isNew] = progressOf.try_emplace(buffer.key());
  Progress& progress = found->second;
  if (isNew && buffer.kind == Buffer::rawOutput) rawOutputs.push_back(buffer);
  const bool heldBack = progress.pullsOnWrite && !stalled.contains(buffer.key());
  const bool lastPiece = heldBack && (!variable || needed == 1);
  if (heldBack && variable && needed > 1) --needed;
  needed = std::min(needed, buffer.capacity);
  if (!lastPiece && buffer.estimate >= needed) {
    buffer.estimate -= needed;
    progress.expectedFree -= needed;
    return needed;
  }
  flushHeldEvents();
  if (lastPiece) awaitWireRoom(buffer, progress, needed);
  for (bool first = true;; first = false) {
    if (!first) {
      sleepUntil(Clock::now() + rawPoll);
      ++progress.stillPolls;
      ++progress.pollsSinceWake;
    }
    const Room room = observe(buffer, progress);
    if (room.free < 0) {
      buffer.estimate = unpaced;
      return needed;
    }
    needed = std::min(needed, buffer.capacity);
    const long usable = room.free - wakeReserve;
    long piece = 0;
    if (usable >= needed || stalled.contains(buffer.key()) || (lastPiece && room.free >= needed)) {
      piece = needed;
    } else if (variable && !first && usable > 0) {
      piece = usable;
    } else if (variable && progress.pollsSinceWake >= wakePolls && room.free > 0) {
      piece = 1;
      progress.pollsSinceWake = 0;
      progress.wakePending = true;
    } else if (progress.stillPolls >= giveUpAfter / rawPoll && Clock::now() >= progress.wireBusyUntil + giveUpAfter) {
      stalled.insert(buffer.key());
      piece = needed;
    }
    if (piece == 0) continue;
    if (usable >= needed) stalled.erase(buffer.key());
    buffer.estimate = std::max(usable - piece, 0L);
    progress.expectedFree -= piece;
    return piece;
  }
}

}  // namespace

namespace alsaPacing {

void start(snd_seq_t* handle, std::mutex* lock, void (*flush)()) {
  seq = handle;
  seqLock = lock;
  flushHeldEvents = flush;
  pollfd fd;
  if (snd_seq_poll_descriptors(seq, &fd, 1, POLLOUT) == 1) seqFd = fd.fd;
}

std::size_t makeRoom(const snd_seq_event_t& event) {
  const int destination = addressOf(event.dest.client, event.dest.port);
  if (destination != currentDestination || currentStale) switchTo(destination, event.dest.client, event.dest.port);
  const bool variable = snd_seq_ev_is_variable(&event);
  long allowed = variable ? static_cast<long>(event.data.ext.len) : 0;
  for (Buffer& buffer : current) {
    const long needed = unitsFor(buffer, event);
    if (buffer.kind != Buffer::pool) {
      allowed = std::min(allowed, rawPiece(buffer, needed, variable));
      continue;
    }
    if (buffer.estimate < needed) {
      flushHeldEvents();
      buffer.estimate = waitForCells(buffer, needed);
    }
    buffer.estimate -= needed;
  }
  return static_cast<std::size_t>(allowed);
}

bool awaitRoom(const snd_seq_event_t& event) {
  for (Buffer& buffer : current) buffer.estimate = 0;
  Buffer buffer{.kind = Buffer::pool, .client = event.dest.client};
  const long needed = unitsFor(buffer, event);
  return waitForCells(buffer, needed) >= needed;
}

void drain() {
  for (Buffer& buffer : rawOutputs) {
    Progress& progress = progressOf[buffer.key()];
    for (;;) {
      const Room room = observe(buffer, progress);
      if (room.free < 0 || stalled.contains(buffer.key())) break;
      if (room.free >= room.capacity && Clock::now() >= progress.wireBusyUntil) break;
      if (++progress.stillPolls >= giveUpAfter / rawPoll && Clock::now() >= progress.wireBusyUntil + giveUpAfter) break;
      sleepUntil(Clock::now() + rawPoll);
    }
  }
}

void forgetDestinations() {
  behind.clear();
  currentStale = true;
}

}  // namespace alsaPacing
