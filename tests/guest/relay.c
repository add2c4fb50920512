/* The floor of any bridge that reads commands on standard input: reads the
 * same lines as vellodar, parses the two-digit hexadecimal after the tab and
 * sends each line as one event with snd_seq_event_output_direct to the one
 * destination it was given. No names, cache, Unicode or pacing. Prints
 * "ready" once it can send.
 *     relay CLIENT:PORT */
#include <alsa/asoundlib.h>
#include <stdio.h>
#include <string.h>

static int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int main(int argc, char** argv) {
  snd_seq_t* seq;
  snd_seq_addr_t dest;
  snd_midi_event_t* encoder;
  if (argc != 2 || snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) return 1;
  if (snd_seq_parse_address(seq, &dest, argv[1]) < 0) return 1;
  const int port = snd_seq_create_simple_port(seq, "Relay", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                              SND_SEQ_PORT_TYPE_APPLICATION);
  snd_seq_connect_to(seq, port, dest.client, dest.port);
  snd_midi_event_new(16, &encoder);
  printf("ready\n");
  fflush(stdout);
  static char line[1 << 16];
  unsigned char bytes[sizeof line / 3];
  while (fgets(line, sizeof line, stdin)) {
    const char* at = strchr(line, '\t');
    if (!at) continue;
    size_t count = 0;
    for (++at; hexValue(at[0]) >= 0 && hexValue(at[1]) >= 0; at += at[2] == ' ' ? 3 : 2)
      bytes[count++] = (unsigned char)(hexValue(at[0]) << 4 | hexValue(at[1]));
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    if (count > 0 && bytes[0] == 0xF0) {
      snd_seq_ev_set_sysex(&event, count, bytes);
    } else {
      snd_midi_event_reset_encode(encoder);
      snd_midi_event_encode(encoder, bytes, (long)count, &event);
    }
    snd_seq_ev_set_source(&event, port);
    snd_seq_ev_set_dest(&event, dest.client, dest.port);
    snd_seq_ev_set_direct(&event);
    snd_seq_event_output_direct(seq, &event);
  }
  return 0;
}
