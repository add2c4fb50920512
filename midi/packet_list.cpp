// The packet-list operations of every service whose platform has no packet
// list of its own (ALSA, WinMM, the simulated service): the layout of
// packet_list.h.
#include "midi/packet_list.h"

namespace midi {

std::size_t packetListSize(std::size_t packets, std::size_t dataBytes) { return layout::size(packets, dataBytes); }

Packet* packetListInit(PacketList* list) { return layout::init(list); }

Packet* packetListAdd(PacketList* list, std::size_t listSize, Packet* current, std::uint64_t timeStamp,
                      std::size_t length, const std::uint8_t* data) {
  return layout::add(list, listSize, current, timeStamp, length, data);
}

}  // namespace midi
