#include "common/crc16.h"

#include <array>

namespace common {

namespace {

// Reflected form of polynomial 0x8005.
constexpr uint16_t kReflectedPoly = 0xA001;

// The CRC register after shifting one byte's eight bits through it.
constexpr std::array<uint16_t, 256> kByteTable = [] {
  std::array<uint16_t, 256> table{};
  for (unsigned value = 0; value < 256; ++value) {
    auto crc = static_cast<uint16_t>(value);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ kReflectedPoly)
                      : static_cast<uint16_t>(crc >> 1);
    }
    table[value] = crc;
  }
  return table;
}();

}  // namespace

uint16_t Crc16Arc(std::string_view bytes) {
  uint16_t crc = 0;
  for (unsigned char byte : bytes) {
    crc = static_cast<uint16_t>((crc >> 8) ^ kByteTable[(crc ^ byte) & 0xFF]);
  }
  return crc;
}

std::string Crc16ArcHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const uint16_t crc = Crc16Arc(bytes);
  return std::string{kHex[(crc >> 12) & 0xF], kHex[(crc >> 8) & 0xF], kHex[(crc >> 4) & 0xF],
                     kHex[crc & 0xF]};
}

}  // namespace common
