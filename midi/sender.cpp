#include "midi/sender.h"

#include <algorithm>
#include <cstddef>
#include <memory>

#include "midi/list_framer.h"

MIDIClientRef client = 0;
MIDIPortRef outPort = 0;

namespace {

struct ListExtent {
  std::size_t end;      // offset just past the list's last byte of the message
  std::size_t packets;
  // The last chunk goes as two, all but its last byte and that byte: the
  // list ends the message, and must not look full (isFullList), which tells
  // a service that more follows.
  bool splitLast = false;
};

// How far from `offset` one packet list of at most maxPacketListSize can
// reach, chunk by whole chunk.
ListExtent nextList(std::size_t offset, std::size_t total) {
  ListExtent extent{offset, 0};
  while (extent.end < total) {
    const std::size_t next = std::min(extent.end + midi::maxPacketData, total);
    if (midi::packetListSize(extent.packets + 1, next - offset) > midi::maxPacketListSize) break;
    extent = {next, extent.packets + 1};
  }
  const std::size_t dataBytes = extent.end - offset;
  extent.splitLast = extent.end == total && dataBytes == extent.packets * midi::maxPacketData &&
                     midi::isFullList(extent.packets, dataBytes) &&
                     midi::packetListSize(extent.packets + 1, dataBytes) <= midi::maxPacketListSize;
  return extent;
}

}  // namespace

void send(std::span<const std::uint8_t> bytes, MIDIEndpointRef endpoint) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const ListExtent extent = nextList(offset, bytes.size());
    const std::size_t size = midi::packetListSize(extent.packets + extent.splitLast, extent.end - offset);
    // Nearly every message is a few bytes: its list lives on the stack for
    // the call, and only longer ones take a buffer from the heap.
    alignas(std::max_align_t) std::uint8_t small[1024];
    std::unique_ptr<std::uint8_t[]> large;
    // Left uninitialised, as the list overwrites what it uses (libc++ before
    // 16, Apple's on macOS 12, has no make_unique_for_overwrite).
    if (size > sizeof small) large.reset(new std::uint8_t[size]);
    auto* list = reinterpret_cast<midi::PacketList*>(large ? large.get() : small);
    midi::Packet* packet = midi::packetListInit(list);
    for (std::size_t length; offset < extent.end; offset += length) {
      const std::size_t left = extent.end - offset;
      length = left == midi::maxPacketData && extent.splitLast ? left - 1 : std::min(midi::maxPacketData, left);
      midi::Packet* next = midi::packetListAdd(list, size, packet, 0, length, bytes.data() + offset);
      if (next == nullptr) {
        // The platform found the list fuller than its size promised: send
        // what it holds and go on in an empty one rather than drop the chunk.
        midi::sendPacketList(outPort, endpoint, list);
        next = midi::packetListAdd(list, size, midi::packetListInit(list), 0, length, bytes.data() + offset);
      }
      packet = next;
    }
    offset = extent.end;
    midi::sendPacketList(outPort, endpoint, list);
  }
}
