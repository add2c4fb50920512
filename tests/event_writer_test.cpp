// What events a message's bytes become, read back as the bytes each event
// stands for: the framer's table, through alsa-lib's encoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framer_table.h"
#include "midi/alsa/event_writer.h"
#include "midi/framer.h"
#include "midi/service.h"

namespace {

using framerTable::Piece;

// An event as a piece: SysEx events carry bytes passed through, any other is
// a message, read back by alsa-lib's decoder.
class Decoder {
 public:
  Decoder() { snd_midi_event_new(64, &decoder_); }
  ~Decoder() { snd_midi_event_free(decoder_); }
  Piece pieceOf(snd_seq_event_t& event) {
    if (snd_seq_ev_is_variable(&event)) {
      EXPECT_EQ(event.type, SND_SEQ_EVENT_SYSEX);
      return {false, framerTable::hexOf(static_cast<std::uint8_t*>(event.data.ext.ptr), event.data.ext.len)};
    }
    unsigned char bytes[16];
    snd_midi_event_reset_decode(decoder_);
    snd_midi_event_no_status(decoder_, 1);
    const long length = snd_midi_event_decode(decoder_, bytes, sizeof bytes, &event);
    return {true, framerTable::hexOf(bytes, static_cast<std::size_t>(std::max(length, 0L)))};
  }

 private:
  snd_midi_event_t* decoder_;
};

// The ALSA service's use of the event writer: each piece the framer cuts
// becomes an event, addressed, and is recorded.
class Recorder final : public midi::FramerSink {
 public:
  explicit Recorder(snd_midi_event_t* encoder) : encoder_(encoder) {}
  void message(std::span<const std::uint8_t> bytes) override { record(alsa::messageEvent(encoder_, bytes)); }
  void passThrough(std::span<const std::uint8_t> bytes, midi::RunPlace) override {
    record(alsa::passThroughEvent(bytes));
  }
  std::vector<Piece> written;

 private:
  void record(snd_seq_event_t event) {
    alsa::address(event, 0, 20, 3);
    EXPECT_EQ(event.dest.client, 20);
    EXPECT_EQ(event.dest.port, 3);
    EXPECT_TRUE(snd_seq_ev_is_direct(&event));
    written.push_back(decoder_.pieceOf(event));
  }
  snd_midi_event_t* encoder_;
  Decoder decoder_;
};

class EventWriter : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(snd_midi_event_new(16, &encoder_), 0); }
  void TearDown() override { snd_midi_event_free(encoder_); }

  std::vector<Piece> writeOut(const std::vector<std::uint8_t>& bytes) {
    Recorder recorder(encoder_);
    // Cut as the sender cuts a command for ALSA.
    midi::Framer framer(recorder, midi::maxPieceBytes, midi::CutShort::asItCame);
    framer.putLast(bytes);
    return recorder.written;
  }

  snd_midi_event_t* encoder_ = nullptr;
};

// Each message the framer finds becomes the event alsa-lib's encoder makes
// of it, and what the framer passes through becomes SysEx events as it came.
TEST_F(EventWriter, EventsAgreeWithTheFramerOnEveryRow) {
  for (const framerTable::Row& row : framerTable::rows()) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(writeOut(framerTable::bytesOf(row.bytes)), row.pieces);
  }
}

// The encoder on its own, given the bytes one by one, finishes the same
// messages as the framer, in the same order, on every row. It drops the bytes
// that form no message, which the writer passes through instead. SysEx is
// where the two cannot agree, and why the writer gives the encoder none: it
// holds a SysEx's bytes until F7 or its buffer is full, so a real-time byte
// inside comes out before the SysEx bytes that came before it, where a raw
// MIDI port needs it in place.
TEST_F(EventWriter, TheEncoderFinishesTheFramersMessages) {
  Decoder decoder;
  for (const framerTable::Row& row : framerTable::rows()) {
    SCOPED_TRACE(row.bytes);
    snd_midi_event_reset_encode(encoder_);
    std::vector<Piece> events;
    for (const std::uint8_t byte : framerTable::bytesOf(row.bytes)) {
      snd_seq_event_t event{};
      if (snd_midi_event_encode_byte(encoder_, byte, &event) == 1 && event.type != SND_SEQ_EVENT_NONE &&
          event.type != SND_SEQ_EVENT_SYSEX)
        events.push_back(decoder.pieceOf(event));
    }
    std::vector<Piece> messages;
    for (const Piece& piece : row.pieces)
      if (piece.message) messages.push_back(piece);
    EXPECT_EQ(events, messages);
  }
}

// SysEx goes in events of at most 256 bytes, every byte in order.
TEST_F(EventWriter, LongSysExGoesInEventsOfAtMost256Bytes) {
  std::vector<std::uint8_t> long600(600, 0x11);
  long600.front() = 0xF0;
  long600.back() = 0xF7;
  const std::vector<Piece> pieces = writeOut(long600);
  ASSERT_EQ(pieces.size(), 3u);
  std::string joined;
  for (const Piece& piece : pieces) {
    EXPECT_FALSE(piece.message);
    joined += (joined.empty() ? "" : " ") + piece.bytes;
  }
  EXPECT_EQ(joined, framerTable::hexOf(long600.data(), long600.size()));
  EXPECT_EQ(pieces[0].bytes.size(), 256u * 3 - 1);
}

}  // namespace
