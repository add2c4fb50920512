#include "midi/alsa/kernel_writer.h"

namespace alsa {

void KernelWriter::buffer(snd_seq_event_t& event, MIDIEndpointRef destination, std::size_t bytes, bool whole) {
  const auto length = static_cast<std::uint32_t>(snd_seq_event_length(&event));
  snd_seq_event_output_buffer(connection_.handle, &event);
  entries_.push_back({destination, length, static_cast<std::uint16_t>(bytes), whole});
}

KernelWriter::Result KernelWriter::writeOut() {
  std::size_t buffered = 0;
  for (const Entry& entry : entries_) buffered += entry.length;
  int result;
  // alsa-lib answers with the bytes left where the kernel took some before
  // it refused: it is asked again, which then answers the refusal.
  do result = snd_seq_drain_output(connection_.handle);
  while (result > 0);
  std::size_t written = buffered - pending();
  std::size_t taken = 0;
  while (taken < entries_.size() && written >= entries_[taken].length) written -= entries_[taken++].length;
  return {taken, result};
}

void KernelWriter::drop() {
  snd_seq_drop_output_buffer(connection_.handle);
  entries_.clear();
}

}  // namespace alsa
