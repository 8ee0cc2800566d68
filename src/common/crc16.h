#pragma once
// CRC-16/ARC: polynomial 0x8005, reflected in and out, initial 0, final XOR 0
// (check value 0xBB3D for "123456789"). Pure; thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

uint16_t Crc16Arc(std::string_view bytes);
// The CRC as exactly 4 upper-case hexadecimal digits.
std::string Crc16ArcHex(std::string_view bytes);

}  // namespace common
