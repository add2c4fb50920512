// The packet list layout of services whose platform has none of its own
// (ALSA, WinMM, the simulated service): a 32-bit packet count, then each
// packet as a 64-bit time stamp, a 16-bit length and its data, packed without
// padding. packet_list.cpp defines packetListSize, packetListInit and
// packetListAdd with these for each such service.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "midi/service.h"

namespace midi::layout {

inline constexpr std::size_t listHeader = 4;
inline constexpr std::size_t packetHeader = 10;

inline std::size_t size(std::size_t packets, std::size_t dataBytes) {
  return listHeader + packets * packetHeader + dataBytes;
}

inline std::uint32_t count(const PacketList* list) {
  std::uint32_t packets;
  std::memcpy(&packets, list, sizeof packets);
  return packets;
}

inline Packet* init(PacketList* list) {
  const std::uint32_t none = 0;
  std::memcpy(list, &none, sizeof none);
  return reinterpret_cast<Packet*>(reinterpret_cast<std::uint8_t*>(list) + listHeader);
}

// Appends a packet; nullptr, leaving the list as it was, when it does not fit
// in `listSize` bytes or carries more than maxPacketData.
inline Packet* add(PacketList* list, std::size_t listSize, Packet* current, std::uint64_t timeStamp,
                   std::size_t length, const std::uint8_t* data) {
  auto* begin = reinterpret_cast<std::uint8_t*>(list);
  auto* at = reinterpret_cast<std::uint8_t*>(current);
  if (length > maxPacketData || at < begin + listHeader ||
      static_cast<std::size_t>(at - begin) + packetHeader + length > listSize)
    return nullptr;
  const auto length16 = static_cast<std::uint16_t>(length);
  std::memcpy(at, &timeStamp, sizeof timeStamp);
  std::memcpy(at + sizeof timeStamp, &length16, sizeof length16);
  std::memcpy(at + packetHeader, data, length);
  const std::uint32_t packets = count(list) + 1;
  std::memcpy(list, &packets, sizeof packets);
  return reinterpret_cast<Packet*>(at + packetHeader + length);
}

// Calls visit(timeStamp, data) for each packet of the list, in order.
template <typename Visit>
void forEach(const PacketList* list, Visit&& visit) {
  auto* at = reinterpret_cast<const std::uint8_t*>(list) + listHeader;
  for (std::uint32_t i = count(list); i > 0; --i) {
    std::uint64_t timeStamp;
    std::uint16_t length;
    std::memcpy(&timeStamp, at, sizeof timeStamp);
    std::memcpy(&length, at + sizeof timeStamp, sizeof length);
    at += packetHeader;
    visit(timeStamp, std::span<const std::uint8_t>(at, length));
    at += length;
  }
}

}  // namespace midi::layout
