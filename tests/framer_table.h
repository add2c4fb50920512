// What the framer makes of a command's bytes: one table, read by the
// framer's own test and by the ALSA event writer's, which must agree with it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace framerTable {

// A piece as the framer hands it on: a whole message, or bytes passed
// through (SysEx, or bytes that form no message).
struct Piece {
  bool message;
  std::string bytes;  // hexadecimal, "F0 01 F7"
  bool operator==(const Piece&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Piece& p) {
  return out << (p.message ? "message " : "pass-through ") << p.bytes;
}

inline Piece message(const char* bytes) { return {true, bytes}; }
inline Piece passThrough(const char* bytes) { return {false, bytes}; }

struct Row {
  const char* bytes;
  std::vector<Piece> pieces;
};

inline std::vector<std::uint8_t> bytesOf(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3) bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

inline std::string hexOf(const std::uint8_t* data, std::size_t length) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", data[i]);
    text += byte;
  }
  return text;
}

// Every row with runs of at most 256 bytes.
inline const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // Channel messages; running status spelled out.
      {"90 3C 64", {message("90 3C 64")}},
      {"90 3C 64 3E 64", {message("90 3C 64"), message("90 3E 64")}},
      {"C0 05 06", {message("C0 05"), message("C0 06")}},
      {"D3 40", {message("D3 40")}},
      {"E0 00 40", {message("E0 00 40")}},
      {"B0 07 7F F2 10 20", {message("B0 07 7F"), message("F2 10 20")}},
      // System common, which leaves no running status.
      {"F2 01 02 F1 10 F3 05 F6", {message("F2 01 02"), message("F1 10"), message("F3 05"), message("F6")}},
      {"F3 05 06", {message("F3 05"), passThrough("06")}},
      {"F6 3E 64 3F", {message("F6"), passThrough("3E 64 3F")}},
      {"90 3C 64 F6 3E 64", {message("90 3C 64"), message("F6"), passThrough("3E 64")}},
      // Real-time, alone, inside a channel message, between running status.
      {"F8 FA FB FC FE FF", {message("F8"), message("FA"), message("FB"), message("FC"), message("FE"), message("FF")}},
      {"90 F8 3C 64", {message("F8"), message("90 3C 64")}},
      {"90 3C FA 64", {message("FA"), message("90 3C 64")}},
      {"90 3C 64 FE 3E 64", {message("90 3C 64"), message("FE"), message("90 3E 64")}},
      // SysEx, and real-time inside it, in place.
      {"F0 7E 7F 06 01 F7", {passThrough("F0 7E 7F 06 01 F7")}},
      {"F0 01 F8 02 F7", {passThrough("F0 01"), message("F8"), passThrough("02 F7")}},
      {"F0 7E 7F 06 01 F7 90 3C 64", {passThrough("F0 7E 7F 06 01 F7"), message("90 3C 64")}},
      {"F0 01 90 3C 64", {passThrough("F0 01"), message("90 3C 64")}},
      {"F0 7E 7F", {passThrough("F0 7E 7F")}},
      // Bytes that form no message: data with no status, a stray F7.
      {"3C 64", {passThrough("3C 64")}},
      {"3C F8 64", {passThrough("3C"), message("F8"), passThrough("64")}},
      {"F7 90 3C 64", {passThrough("F7"), message("90 3C 64")}},
      {"3C F7 3E", {passThrough("3C F7"), passThrough("3E")}},
      // Undefined status bytes: F4 and F5 take the data after them, F9 and FD
      // are alone where they are.
      {"F4 01", {passThrough("F4 01")}},
      {"F4 01 02 03 04", {passThrough("F4 01 02 03 04")}},
      {"F4 01 90 3C 64", {passThrough("F4 01"), message("90 3C 64")}},
      {"F5 F9 FD", {passThrough("F5"), passThrough("F9"), passThrough("FD")}},
      {"90 3C F9 64", {passThrough("F9"), message("90 3C 64")}},
      {"F4 FD 01", {passThrough("F4"), passThrough("FD"), passThrough("01")}},
      // Messages cut short, by the end or by another status byte.
      {"90 3C", {passThrough("90 3C")}},
      {"F2 10", {passThrough("F2 10")}},
      {"90 3C 80 3C 00", {passThrough("90 3C"), message("80 3C 00")}},
      {"90 3C 64 3E", {message("90 3C 64"), passThrough("3E")}},
      {"90 3C F7", {passThrough("90 3C F7")}},
      {"90 3C F0 01 F7", {passThrough("90 3C"), passThrough("F0 01 F7")}},
  };
  return table;
}

}  // namespace framerTable
