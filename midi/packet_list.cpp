#include "midi/packet_list.h"

#include <cstring>

namespace midi {

std::size_t packetListSize(std::size_t packets, std::size_t dataBytes) {
  return packetLayout::listHeader + packets * packetLayout::packetHeader + dataBytes;
}

std::uint32_t packetCount(const PacketList* list) {
  std::uint32_t count;
  std::memcpy(&count, list, sizeof count);
  return count;
}

Packet* packetListInit(PacketList* list) {
  const std::uint32_t none = 0;
  std::memcpy(list, &none, sizeof none);
  return reinterpret_cast<Packet*>(reinterpret_cast<std::uint8_t*>(list) + packetLayout::listHeader);
}

Packet* layoutAdd(PacketList* list, std::size_t listSize, Packet* current, std::uint64_t timeStamp,
                  std::size_t length, const std::uint8_t* data) {
  auto* begin = reinterpret_cast<std::uint8_t*>(list);
  auto* at = reinterpret_cast<std::uint8_t*>(current);
  if (length > maxPacketData || at < begin + packetLayout::listHeader ||
      static_cast<std::size_t>(at - begin) + packetLayout::packetHeader + length > listSize)
    return nullptr;
  const auto length16 = static_cast<std::uint16_t>(length);
  std::memcpy(at, &timeStamp, sizeof timeStamp);
  std::memcpy(at + sizeof timeStamp, &length16, sizeof length16);
  std::memcpy(at + packetLayout::packetHeader, data, length);
  const std::uint32_t count = packetCount(list) + 1;
  std::memcpy(list, &count, sizeof count);
  return reinterpret_cast<Packet*>(at + packetLayout::packetHeader + length);
}

}  // namespace midi
