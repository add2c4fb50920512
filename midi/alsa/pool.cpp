// The input pool of any sequencer client. Kept apart because the kernel's own
// header clashes with alsa-lib's.
#include <sys/ioctl.h>
#include <sound/asequencer.h>

#include <cstring>

#include "midi/alsa/system.h"

namespace alsa {

Pool inputPool(int sequencerFd, int client) {
  snd_seq_client_pool pool;
  std::memset(&pool, 0, sizeof pool);
  pool.client = client;
  if (ioctl(sequencerFd, SNDRV_SEQ_IOCTL_GET_CLIENT_POOL, &pool) < 0) return {-1, 0};
  // Kernel clients have no input queue of their own and report none.
  if (pool.input_pool <= 0) return {-1, 0};
  return {pool.input_free, pool.input_pool};
}

}  // namespace alsa
