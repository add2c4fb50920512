// The system besides alsa-lib's sequencer: the steady clock, texts of
// /proc/asound, a card's control device. Tests replace it (tests/alsa/fake.cpp).
#include <alsa/asoundlib.h>
// Declares snd_ctl_hw_open, without the C linkage that asoundlib.h's
// headers give their own.
extern "C" {
#include <alsa/control_plugin.h>
}

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "midi/alsa/system.h"
#include "midi/alsa/sequencer.h"

namespace alsa {

namespace {

class SteadyTime final : public Timekeeper {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleepUntil(Clock::time_point until) override { std::this_thread::sleep_until(until); }
};

}  // namespace

Sequencer& sequencer() {
  static SteadyTime& time = *new SteadyTime;
  static Sequencer& one = *new Sequencer(time);
  return one;
}

std::string readKernelText(const char* path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Opened as the "hw" kind directly: snd_ctl_open would read and parse all of alsa-lib's
// configuration at the first open, on the host's first command to a hardware port.
std::string rawSubstreamName(int card, int device, int substream) {
  char name[32];
  std::snprintf(name, sizeof name, "hw:%d", card);
  snd_ctl_t* ctl;
  if (snd_ctl_hw_open(&ctl, name, card, 0) < 0) return {};
  snd_rawmidi_info_t* info;
  snd_rawmidi_info_alloca(&info);
  snd_rawmidi_info_set_device(info, static_cast<unsigned>(device));
  snd_rawmidi_info_set_subdevice(info, static_cast<unsigned>(substream));
  snd_rawmidi_info_set_stream(info, SND_RAWMIDI_STREAM_OUTPUT);
  std::string found;
  if (snd_ctl_rawmidi_info(ctl, info) >= 0) found = snd_rawmidi_info_get_subdevice_name(info);
  snd_ctl_close(ctl);
  return found;
}

}  // namespace alsa
