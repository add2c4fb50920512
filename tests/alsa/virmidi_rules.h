// What a virtual raw MIDI port (snd-virmidi) does with the events sent to
// it, step by step, as the kernel does it. The guest runs these steps
// against the kernel (tests/guest/guest_tests.cpp) and alsa_service_tests
// against the model of the sequencer (alsa/fake.cpp), so that the model puts
// out what the kernel does.
//
// The port passes on events from any sender while anyone at all is
// subscribed to it, and ignores every event while nobody is. Each reader of
// its raw side has a decoder of its own, made as it opens the device and
// shared by every sender: a channel status repeated from the one before goes
// out as running status; a SysEx event or a system message, real-time ones
// included, ends that; an event the port ignored changes nothing.
#pragma once

#include <vector>

namespace virmidiRules {

struct Step {
  const char* what;
  enum Action { send, subscribe, unsubscribe, reopen } action;
  int sender;  // which of two programs acts, 0 or 1; neither is subscribed unless a step says so
  std::vector<unsigned char> bytes;  // sent as the events alsa-lib's encoder makes of them
  const char* wire;                  // what then reaches the raw side
};

inline const std::vector<Step> steps = {
    {"nobody subscribed: an event is ignored", Step::send, 0, {0x90, 0x3C, 0x64}, ""},
    {"the other program subscribes", Step::subscribe, 1, {}, ""},
    {"a sender that is not subscribed gets through", Step::send, 0, {0x90, 0x3C, 0x64}, "90 3C 64"},
    {"the same status again: running status", Step::send, 0, {0x90, 0x3D, 0x64}, "3D 64"},
    {"the same status from the other sender: running status still", Step::send, 1, {0x90, 0x3E, 0x64}, "3E 64"},
    {"another status", Step::send, 0, {0x80, 0x3E, 0x00}, "80 3E 00"},
    {"a SysEx event ends running status", Step::send, 0, {0xF0, 0x01, 0xF7, 0x80, 0x3F, 0x00}, "F0 01 F7 80 3F 00"},
    {"a real-time message ends it", Step::send, 0, {0xF8, 0x80, 0x40, 0x00}, "F8 80 40 00"},
    {"a system common message ends it", Step::send, 0, {0xF6, 0x80, 0x41, 0x00}, "F6 80 41 00"},
    {"the only subscription undone", Step::unsubscribe, 1, {}, ""},
    {"nobody subscribed: ignored, and the decoder untouched", Step::send, 0, {0x90, 0x41, 0x64}, ""},
    {"subscribed again", Step::subscribe, 1, {}, ""},
    {"the status the decoder last wrote runs on", Step::send, 0, {0x80, 0x42, 0x00}, "42 00"},
    {"the raw side opened anew", Step::reopen, 0, {}, ""},
    {"its own decoder spells the status out", Step::send, 0, {0x80, 0x43, 0x00}, "80 43 00"},
};

}  // namespace virmidiRules
