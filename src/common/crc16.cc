#include "common/crc16.h"

#include <array>

namespace common {

namespace {

// Reflected form of polynomial 0x8005.
constexpr uint16_t kReflectedPoly = 0xA001;

// kTables[0][v]: the CRC register after shifting the eight bits of v through
// it. kTables[k][v]: the same followed by k zero bytes, so four bytes can be
// taken in one step (each table entry is the contribution of one byte
// position).
constexpr std::array<std::array<uint16_t, 256>, 4> kTables = [] {
  std::array<std::array<uint16_t, 256>, 4> tables{};
  for (unsigned value = 0; value < 256; ++value) {
    auto crc = static_cast<uint16_t>(value);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ kReflectedPoly)
                      : static_cast<uint16_t>(crc >> 1);
    }
    tables[0][value] = crc;
  }
  for (size_t k = 1; k < tables.size(); ++k) {
    for (unsigned value = 0; value < 256; ++value) {
      const uint16_t prev = tables[k - 1][value];
      tables[k][value] = static_cast<uint16_t>((prev >> 8) ^ tables[0][prev & 0xFF]);
    }
  }
  return tables;
}();

}  // namespace

uint16_t Crc16Arc(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  uint16_t crc = 0;
  for (; n >= 4; p += 4, n -= 4) {
    const unsigned x = crc ^ (p[0] | (p[1] << 8));
    crc = static_cast<uint16_t>(kTables[3][x & 0xFF] ^ kTables[2][x >> 8] ^ kTables[1][p[2]] ^
                                kTables[0][p[3]]);
  }
  for (; n > 0; ++p, --n) {
    crc = static_cast<uint16_t>((crc >> 8) ^ kTables[0][(crc ^ *p) & 0xFF]);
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
