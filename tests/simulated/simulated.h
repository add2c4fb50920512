// Controls of the in-memory simulated MIDI service, which only tests and
// benchmarks link. It records every service call and send so tests can
// assert on them; benchmarks turn the records off.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "midi/service.h"

namespace simulated {

// One call of the sender's, as the service was handed it.
struct Handed {
  enum class Kind { message, passThrough, endCommand };
  Kind kind;
  MIDIPortRef port;
  MIDIEndpointRef destination;
  std::vector<std::uint8_t> bytes;  // none for endCommand
  midi::RunPlace place{};           // where a piece passed through stands in its run
  bool operator==(const Handed&) const = default;
};

// A command as its end handed it on: its pieces' bytes joined, in order.
struct Command {
  MIDIPortRef port;
  MIDIEndpointRef destination;
  std::vector<std::uint8_t> bytes;
  std::size_t pieces;
};

// Forgets destinations, records, failures and the hook (not the sink).
void reset();

// Offers a destination after those already offered; returns its endpoint.
MIDIEndpointRef addDestination(std::string displayName, std::string name);
// Stops offering it; its endpoint stays unknown to the service from then on.
void removeDestination(MIDIEndpointRef endpoint);

enum class StartUpStep { none, clientCreate, outputPortCreate };
// Makes that step fail, as when MIDI is unavailable.
void failAt(StartUpStep step);

// Calls the client's notification handler on the calling thread.
void notify(std::int32_t messageID);
// Hands a notification to the main loop's thread, as the real services do.
void postNotification(std::int32_t messageID);
// Waits until the main loop has delivered every notification posted before
// the call.
void waitForDeliveries();

// Service calls made since reset, by operation name ("destinationCount", ...).
std::vector<std::string> calls();
// Service calls made since the process started, kept or not.
std::size_t callCount();
// Whether calls and what was handed are kept for calls(), handed() and
// commands(); benchmarks that make millions of them do without.
void keepRecords(bool keep);
std::vector<Handed> handed();
std::vector<Command> commands();
// What the sender handed on against the service's rules (service.h): a
// message that is not 1 to 3 bytes with its status first and as many data
// bytes as its status takes, a piece passed through that is empty or longer
// than maxPieceBytes, a piece going on a run where the one before did not
// leave it open or not going on one it left open, a run left open by a piece
// shorter than maxPieceBytes, pieces of one command to two places, a
// command's end with no pieces or elsewhere than its pieces went. Checked
// from reset on, while records are kept or a command sink is set.
std::vector<std::string> violations();

// Hands each command on as it ends, records kept or not, under the service's
// lock, so in the order ended.
void onCommand(std::function<void(const Command& command)> sink);

// Runs at the start of every service call, outside the service's own lock.
void onServiceCall(std::function<void(const std::string& operation)> hook);

}  // namespace simulated
