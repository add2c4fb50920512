#include "midi/alsa/kernel_writer.h"

namespace alsa {

KernelWriter::Result KernelWriter::writeOut() {
  int result;
  // alsa-lib answers with the bytes left where the kernel took some before
  // it refused: it is asked again, which then answers the refusal.
  do result = snd_seq_drain_output(connection_.handle);
  while (result > 0);
  if (result == 0) return {entries_.size(), 0};
  std::size_t written = pending_ - snd_seq_event_output_pending(connection_.handle);
  std::size_t taken = 0;
  while (taken < entries_.size() && written >= entries_[taken].length) written -= entries_[taken++].length;
  return {taken, result};
}

void KernelWriter::drop() {
  snd_seq_drop_output_buffer(connection_.handle);
  entries_.clear();
  pending_ = 0;
}

}  // namespace alsa
