// What events a message's bytes become, read back as the bytes each event
// stands for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midi/alsa/event_writer.h"

namespace {

struct Written {
  int type;
  std::string bytes;  // hexadecimal, "F0 01 F7"
  bool operator==(const Written&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Written& w) { return out << w.type << ":" << w.bytes; }

std::string hexOf(const unsigned char* data, std::size_t length) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", data[i]);
    text += byte;
  }
  return text;
}

class Recorder final : public alsa::EventSink {
 public:
  Recorder() { snd_midi_event_new(64, &decoder_); }
  ~Recorder() { snd_midi_event_free(decoder_); }
  void write(snd_seq_event_t& event) override {
    EXPECT_EQ(event.dest.client, 20);
    EXPECT_EQ(event.dest.port, 3);
    EXPECT_TRUE(snd_seq_ev_is_direct(&event));
    if (snd_seq_ev_is_variable(&event)) {
      written.push_back({event.type, hexOf(static_cast<unsigned char*>(event.data.ext.ptr), event.data.ext.len)});
      return;
    }
    unsigned char bytes[16];
    snd_midi_event_reset_decode(decoder_);
    snd_midi_event_no_status(decoder_, 1);
    const long length = snd_midi_event_decode(decoder_, bytes, sizeof bytes, &event);
    written.push_back({event.type, hexOf(bytes, static_cast<std::size_t>(std::max(length, 0L)))});
  }
  std::vector<Written> written;

 private:
  snd_midi_event_t* decoder_;
};

std::vector<Written> writeOut(snd_midi_event_t* encoder, const std::vector<std::uint8_t>& bytes) {
  Recorder recorder;
  alsa::EventWriter writer(encoder, recorder, 0, 20, 3);
  for (const std::uint8_t byte : bytes) writer.put(byte);
  writer.finish();
  return recorder.written;
}

TEST(EventWriter, EachMessageBecomesItsOwnEventAndStrayBytesGoAsTheyCame) {
  snd_midi_event_t* encoder;
  ASSERT_EQ(snd_midi_event_new(16, &encoder), 0);
  constexpr int sysex = SND_SEQ_EVENT_SYSEX;
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::vector<Written> events;
  };
  const Case cases[] = {
      {{0x90, 0x3C, 0x64}, {{SND_SEQ_EVENT_NOTEON, "90 3C 64"}}},
      // Running status within one message, expanded.
      {{0x90, 0x3C, 0x64, 0x3E, 0x64}, {{SND_SEQ_EVENT_NOTEON, "90 3C 64"}, {SND_SEQ_EVENT_NOTEON, "90 3E 64"}}},
      {{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, {{sysex, "F0 7E 7F 06 01 F7"}}},
      // A clock inside SysEx splits it and keeps its place.
      {{0xF0, 0x01, 0xF8, 0x02, 0xF7}, {{sysex, "F0 01"}, {SND_SEQ_EVENT_CLOCK, "F8"}, {sysex, "02 F7"}}},
      // Data with no status, a stray F7, an undefined status, a message cut short.
      {{0x3C, 0x64}, {{sysex, "3C 64"}}},
      {{0xF7, 0x90, 0x3C}, {{sysex, "F7"}, {sysex, "90 3C"}}},
      {{0xF4, 0x01}, {{sysex, "F4 01"}}},
      {{0xB0, 0x07, 0x7F, 0xF2, 0x10, 0x20}, {{SND_SEQ_EVENT_CONTROLLER, "B0 07 7F"}, {SND_SEQ_EVENT_SONGPOS, "F2 10 20"}}},
      // A clock inside a channel message keeps its place and the message goes on.
      {{0x90, 0xF8, 0x3C, 0x64}, {{SND_SEQ_EVENT_CLOCK, "F8"}, {SND_SEQ_EVENT_NOTEON, "90 3C 64"}}},
      // Running status ends with a system common message.
      {{0xF6, 0x3E, 0x64, 0x3F}, {{SND_SEQ_EVENT_TUNE_REQUEST, "F6"}, {sysex, "3E 64 3F"}}},
      {{0x90, 0x3C, 0x64, 0xF6, 0x3E, 0x64}, {{SND_SEQ_EVENT_NOTEON, "90 3C 64"}, {SND_SEQ_EVENT_TUNE_REQUEST, "F6"}, {sysex, "3E 64"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hexOf(c.bytes.data(), c.bytes.size()));
    EXPECT_EQ(writeOut(encoder, c.bytes), c.events);
  }
  // SysEx goes in events of at most 256 bytes, every byte in order.
  std::vector<std::uint8_t> long600(600, 0x11);
  long600.front() = 0xF0;
  long600.back() = 0xF7;
  const std::vector<Written> pieces = writeOut(encoder, long600);
  ASSERT_EQ(pieces.size(), 3u);
  std::string joined;
  for (const Written& piece : pieces) {
    EXPECT_EQ(piece.type, sysex);
    joined += (joined.empty() ? "" : " ") + piece.bytes;
  }
  EXPECT_EQ(joined, hexOf(long600.data(), long600.size()));
  snd_midi_event_free(encoder);
}

}  // namespace
