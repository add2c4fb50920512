// The pacer's view of the kernel: the time, the room in a receiver's queue,
// and the queues an event to a port lands in. It only reads.
#pragma once

#include <vector>

#include "midi/alsa/connection.h"
#include "midi/alsa/pacer.h"
#include "midi/alsa/subscriptions.h"

namespace alsa {

class KernelView final : public PacerWorld {
 public:
  KernelView(const Connection& connection, Timekeeper& time, const Subscriptions& subscriptions)
      : connection_(connection), time_(time), subscriptions_(subscriptions) {}

  Clock::time_point now() override { return time_.now(); }
  Room roomIn(const Queue& queue) override;
  std::vector<Queue> queuesBehind(int client, int port) override;
  long noticesOwed(int client) override { return subscriptions_.portsOf(client) + 1; }

  // Whether the port is a kernel port that passes each event on to its
  // subscribers, such as Midi Through, and to several now: only then can one
  // refuse an event that another took.
  bool passesEventsOn(MIDIEndpointRef destination) const;
  bool passesEventsOnToSeveral(MIDIEndpointRef destination) const;
  bool exists(MIDIEndpointRef destination) const;

 private:
  void collectQueues(int client, int port, bool forwarded, std::vector<Queue>& queues) const;

  const Connection& connection_;
  Timekeeper& time_;
  const Subscriptions& subscriptions_;
};

}  // namespace alsa
