#include "common/crc16.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Crc16Arc, KnownVectors) {
  struct Case {
    const char* name;
    std::string_view input;
    uint16_t crc;
    const char* hex;
  };
  const Case cases[] = {
      {"check value", "123456789", 0xBB3D, "BB3D"},
      {"empty input", "", 0x0000, "0000"},
      {"heartbeat body", R"("NULL"0001L0#1234[])", 0xDBA3, "DBA3"},
      {"contact id body", R"("ADM-CID"0002L0#1234[#1234|E130 01 015]_14:05:09,03-21-2024)", 0x62E4,
       "62E4"},
      {"sia dcs body", R"("SIA-DCS"0003R1AL2#1234[#1234|Nri0001/BA015]_14:05:09,03-21-2024)", 0xDB56,
       "DB56"},
      {"small value keeps leading zeros", std::string_view("\x01", 1), 0xC0C1, "C0C1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Crc16Arc(c.input), c.crc);
    EXPECT_EQ(Crc16ArcHex(c.input), c.hex);
  }
}

TEST(Crc16Arc, HexIsAlwaysFourUpperCaseDigits) {
  // Find inputs whose CRC has leading zero nibbles and hex letters.
  for (int i = 0; i < 2000; ++i) {
    std::string input = std::to_string(i);
    std::string hex = Crc16ArcHex(input);
    ASSERT_EQ(hex.size(), 4u) << input;
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << input;
    EXPECT_EQ(std::stoul(hex, nullptr, 16), Crc16Arc(input)) << input;
  }
}

}  // namespace
}  // namespace common
