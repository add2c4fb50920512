#include "gadget.h"

#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "child.h"

namespace {

// The card whose driver /proc/asound/cards names `driver`, or -1.
int cardOfDriver(const std::string& driver) {
  std::ifstream cards("/proc/asound/cards");
  for (std::string line; std::getline(cards, line);) {
    int number;
    char name[64];
    if (std::sscanf(line.c_str(), " %d [%*[^]]]: %63[^-]-", &number, name) != 2) continue;
    std::string found(name);
    found.erase(found.find_last_not_of(' ') + 1);
    if (found == driver) return number;
  }
  return -1;
}

}  // namespace

int usbCard() {
  snd_seq_t* seq;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) return -1;
  snd_seq_client_info_t* client;
  snd_seq_port_info_t* port;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&port);
  int card = -1;
  snd_seq_client_info_set_client(client, -1);
  while (card < 0 && snd_seq_query_next_client(seq, client) >= 0) {
    snd_seq_port_info_set_client(port, snd_seq_client_info_get_client(client));
    snd_seq_port_info_set_port(port, -1);
    while (snd_seq_query_next_port(seq, port) >= 0)
      if (std::strcmp(snd_seq_port_info_get_name(port), usbPortName) == 0) card = snd_seq_client_info_get_card(client);
  }
  snd_seq_close(seq);
  return card;
}

GadgetReader::GadgetReader() {
  const int card = cardOfDriver("MIDI Gadget");
  if (card < 0) return;
  const std::string device = "hw:" + std::to_string(card) + ",0";
  if (snd_rawmidi_open(&input_, nullptr, device.c_str(), SND_RAWMIDI_NONBLOCK) < 0) {
    input_ = nullptr;
    return;
  }
  snd_rawmidi_params_t* params;
  snd_rawmidi_params_alloca(&params);
  snd_rawmidi_params_current(input_, params);
  snd_rawmidi_params_set_buffer_size(input_, params, 1 << 20);
  snd_rawmidi_params(input_, params);
  thread_ = std::thread([this] {
    std::vector<unsigned char> buffer(65536);
    pollfd descriptor;
    snd_rawmidi_poll_descriptors(input_, &descriptor, 1);
    while (!stopping_) {
      if (poll(&descriptor, 1, 20) <= 0) continue;
      for (ssize_t got; (got = snd_rawmidi_read(input_, buffer.data(), buffer.size())) > 0;) {
        std::lock_guard guard(mutex_);
        bytes_.insert(bytes_.end(), buffer.begin(), buffer.begin() + got);
        lastArrival_ = std::chrono::steady_clock::now();
      }
    }
  });
}

GadgetReader::~GadgetReader() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (input_ != nullptr) snd_rawmidi_close(input_);
}

std::vector<unsigned char> GadgetReader::bytes() {
  std::lock_guard guard(mutex_);
  return bytes_;
}

std::chrono::steady_clock::time_point GadgetReader::lastArrival() {
  std::lock_guard guard(mutex_);
  return lastArrival_;
}

std::vector<unsigned char> GadgetReader::waitForBytes(std::size_t count, std::chrono::milliseconds quiet) {
  waitForCount([this] { return bytes().size(); }, count, quiet, std::chrono::milliseconds(5));
  return bytes();
}
