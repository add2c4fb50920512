// Controls of the in-memory simulated MIDI service, which only tests and
// benchmarks link. It records every service call and send so tests can
// assert on them; benchmarks turn the records off.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "midi/service.h"
#include "sent.h"

namespace simulated {

using recorded::Send;
using recorded::SentPacket;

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
// Whether calls and sends are kept for calls() and sends(); benchmarks that
// make millions of them do without.
void keepRecords(bool keep);
std::vector<Send> sends();

// Hands each send on as it is made, records kept or not, under the service's
// lock, so in the order made.
void onSend(std::function<void(const Send& send)> sink);

// Runs at the start of every service call, outside the service's own lock.
void onServiceCall(std::function<void(const std::string& operation)> hook);

}  // namespace simulated
