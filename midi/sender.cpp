#include "midi/sender.h"

MIDIClientRef client = 0;
MIDIPortRef outPort = 0;

namespace {

// Hands the framer's pieces to the service as they are cut.
class ToService final : public midi::FramerSink {
 public:
  explicit ToService(MIDIEndpointRef destination) : destination_(destination) {}

  void message(std::span<const std::uint8_t> bytes) override { midi::sendMessage(outPort, destination_, bytes); }
  void passThrough(std::span<const std::uint8_t> bytes, midi::RunPlace place) override {
    midi::sendPassThrough(outPort, destination_, bytes, place);
  }

 private:
  MIDIEndpointRef destination_;
};

}  // namespace

void send(std::span<const std::uint8_t> bytes, MIDIEndpointRef endpoint) {
  if (bytes.empty()) return;
  // Cheap to make for each command: the framer's buffer is left uninitialised.
  ToService sink(endpoint);
  midi::Framer framer(sink, midi::maxPieceBytes, midi::cutShort);
  framer.putLast(bytes);
  midi::endCommand(outPort, endpoint);
}
