#include "common/crc16.h"

#include <fmt/format.h>

namespace common {

uint16_t Crc16Arc(std::string_view bytes) {
  // Reflected form of polynomial 0x8005.
  constexpr uint16_t kReflectedPoly = 0xA001;
  uint16_t crc = 0;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ kReflectedPoly)
                      : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

std::string Crc16ArcHex(std::string_view bytes) { return fmt::format("{:04X}", Crc16Arc(bytes)); }

}  // namespace common
