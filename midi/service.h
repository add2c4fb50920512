// The MIDI service operations the bridge needs. Each platform defines all of
// them in a folder of its own, which the build chooses: midi/alsa (Linux),
// midi/coremidi (macOS), midi/winmm (Windows), and tests/simulated (the tests'
// in-memory service). Those without packet lists or a reader's queue of their
// own take midi/packet_list.cpp and midi/reader_thread.cpp with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The service's references to the bridge's client, its output port and a
// destination. 0 is what `client` and `outPort` hold before creation. These
// match the platform's own typedefs where it has them, so they may coexist.
using MIDIClientRef = std::uint32_t;
using MIDIPortRef = std::uint32_t;
using MIDIEndpointRef = std::uint32_t;

namespace midi {

// What the service tells the notification handler: an identifier and the
// size of the record. Identifier 1 means the MIDI setup has changed.
struct Notification {
  std::int32_t messageID;
  std::uint32_t messageSize;
};
inline constexpr std::int32_t setupChanged = 1;

using NotificationHandler = void (*)(const Notification&);

// Creates the bridge's client. From then on `handler` is called on the main
// thread, while runMainLoop runs, whenever the MIDI setup changes. Returns 0
// on success and fills in *client; anything else means MIDI is unavailable.
int clientCreate(const char* name, NotificationHandler handler, MIDIClientRef* client);

// Creates the output port other software sees. Returns 0 on success and
// fills in *port.
int outputPortCreate(MIDIClientRef client, const char* name, MIDIPortRef* port);

// The destinations as they stand now. destinationAt takes an index from 0 to
// destinationCount() - 1, as counted by the latest destinationCount call.
std::size_t destinationCount();
MIDIEndpointRef destinationAt(std::size_t index);

enum class Property { displayName, name };

// The property's text, or empty text when the endpoint has none.
std::string stringProperty(MIDIEndpointRef endpoint, Property property);

// A packet list lives in a caller's buffer in the platform's own layout.
struct PacketList;
struct Packet;

// The most bytes one packet list may take.
inline constexpr std::size_t maxPacketListSize = 65536;
// The most data bytes one packet may carry.
inline constexpr std::size_t maxPacketData = 256;

// Bytes a list needs to hold `packets` packets carrying `dataBytes` in all.
std::size_t packetListSize(std::size_t packets, std::size_t dataBytes);

// Empties the list; returns the position of its first packet.
Packet* packetListInit(PacketList* list);

// Appends a packet of `length` bytes (at most maxPacketData) to a list of
// `listSize` bytes. Returns the packet for the next add, or nullptr when the
// packet does not fit, leaving the list as it was.
Packet* packetListAdd(PacketList* list, std::size_t listSize, Packet* current,
                      std::uint64_t timeStamp, std::size_t length, const std::uint8_t* data);

// Delivers every packet of the list to the destination through the port,
// time stamp 0 meaning at once. Failures are not reported. The sender hands
// on the lists of one message one after another, and fills a list with whole
// chunks to the limit only when the message goes on in the next: a service
// that cuts bytes into messages holds the unfinished end of such a list for
// the next one, until it sends elsewhere or flushSends (midi/list_framer.h).
void sendPacketList(MIDIPortRef port, MIDIEndpointRef destination, const PacketList* list);

// A service may hold sends back to hand them on together. This hands on
// whatever it holds; the reader calls it before it waits for more input and
// before the process exits, so no message waits for input that has not come.
void flushSends();

// Starts `reader` on a thread of its own and returns at once.
void startReader(void (*reader)());

// Runs the main thread's loop, in which notifications are delivered, for the
// rest of the process.
void runMainLoop();

}  // namespace midi
