// The free input cells of any sequencer client, which alsa-lib asks only of
// the caller itself. Kept apart because the kernel's own header clashes with
// alsa-lib's.
#include <sys/ioctl.h>
#include <sound/asequencer.h>

#include <cstring>

int inputCellsFree(int fd, int client) {
  snd_seq_client_pool pool;
  std::memset(&pool, 0, sizeof pool);
  pool.client = client;
  if (ioctl(fd, SNDRV_SEQ_IOCTL_GET_CLIENT_POOL, &pool) < 0) return -1;
  // Kernel clients have no input queue of their own and report none.
  return pool.input_pool > 0 ? pool.input_free : -1;
}
