// The packet list layout of services whose platform has none of its own
// (ALSA, the simulated service): a 32-bit packet count, then each packet as a
// 64-bit time stamp, a 16-bit length and its data, packed without padding.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "midi/service.h"

namespace midi {

// packet_list.cpp defines packetListSize and packetListInit for such a
// service; its packetListAdd hands on to this.
Packet* layoutAdd(PacketList* list, std::size_t listSize, Packet* current, std::uint64_t timeStamp,
                  std::size_t length, const std::uint8_t* data);

// Calls visit(timeStamp, data) for each packet of the list, in order.
template <typename Visit>
void forEachPacket(const PacketList* list, Visit&& visit);

std::uint32_t packetCount(const PacketList* list);

namespace packetLayout {
inline constexpr std::size_t listHeader = 4;
inline constexpr std::size_t packetHeader = 10;
}  // namespace packetLayout

}  // namespace midi

template <typename Visit>
void midi::forEachPacket(const PacketList* list, Visit&& visit) {
  auto* at = reinterpret_cast<const std::uint8_t*>(list) + packetLayout::listHeader;
  for (std::uint32_t i = packetCount(list); i > 0; --i) {
    std::uint64_t timeStamp;
    std::uint16_t length;
    std::memcpy(&timeStamp, at, sizeof timeStamp);
    std::memcpy(&length, at + sizeof timeStamp, sizeof length);
    at += packetLayout::packetHeader;
    visit(timeStamp, std::span<const std::uint8_t>(at, length));
    at += length;
  }
}
