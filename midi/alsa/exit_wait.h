// What the bridge waits for at exit, decided apart from when pieces may go:
// each receiver that goes on taking gets what is held for it, and each
// hardware wire the bridge wrote to has time to put out the bridge's bytes,
// since some drivers discard what they hold as the port closes.
#pragma once

#include <unordered_map>

#include "midi/alsa/destination_queues.h"
#include "midi/alsa/pacer.h"

namespace alsa {

class ExitWait {
 public:
  explicit ExitWait(PacerWorld& world) : world_(world) {}

  // Drops what is held for each destination whose receiver has taken
  // nothing for the exit's patience (30 s); says when next to look.
  Clock::time_point giveUpOnStalled(DestinationQueues& queues);

  // Whether every hardware MIDI port the bridge wrote to has put the
  // bridge's bytes on the wire, as far as can be told: those bytes taken
  // from the port's buffer by its driver, and time enough for the wire to
  // carry what the driver holds. Bytes other programs write after the
  // bridge's own are not waited for. When not, `lookAgainAt` says when to
  // ask again.
  bool wireDone(Pacer& pacer, Clock::time_point& lookAgainAt);

 private:
  struct Output {
    Clock::time_point deadline{};
    Clock::time_point idleBy{};  // the wire's time for the bridge's bytes runs out
    bool done = false;
  };

  PacerWorld& world_;
  std::unordered_map<Queue, Output, QueueHash> outputs_;
};

}  // namespace alsa
