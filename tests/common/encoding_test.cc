#include "common/encoding.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Base64, EncodesStandardAndUrlAlphabetsWithPadding) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* standard;
    const char* url;
  };
  const Case cases[] = {
      {"empty", "", "", ""},
      {"one byte", "A", "QQ==", "QQ=="},
      {"two bytes", "AB", "QUI=", "QUI="},
      {"three bytes", "ABC", "QUJD", "QUJD"},
      {"alphabet ends differ", std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {"padded alphabet end", std::string("\xfb\xff", 2), "+/8=", "-_8="},
      {"zero bytes", std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base64Encode(c.bytes), c.standard);
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.url);
    std::string back;
    EXPECT_TRUE(Base64Decode(c.standard, &back));
    EXPECT_EQ(back, c.bytes);
    EXPECT_TRUE(Base64UrlDecode(c.url, &back));
    EXPECT_EQ(back, c.bytes);
  }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (size_t len = 0; len <= bytes.size(); len += 17) {
    SCOPED_TRACE(len);
    std::string part = bytes.substr(0, len), back;
    ASSERT_TRUE(Base64Decode(Base64Encode(part), &back));
    EXPECT_EQ(back, part);
    ASSERT_TRUE(Base64UrlDecode(Base64UrlEncode(part), &back));
    EXPECT_EQ(back, part);
  }
}

// On failure the output holds what the converter's decoder hands back with
// its error: the groups decoded before the fault.
TEST(Base64, RejectsMalformedTextKeepingBytesDecodedBeforeTheFault) {
  struct Case {
    const char* name;
    const char* text;
    const char* partial;
  };
  const Case cases[] = {
      {"truncated group", "QUJDRA", "ABC"},
      {"one character group", "QUJDR", "ABC"},
      {"missing padding", "QQ", ""},
      {"half padding", "QQ=", ""},
      {"bad character", "QUJD!UJD", "ABC"},
      {"space inside", "QU JD", ""},
      {"padding too early", "Q===", ""},
      {"padding first", "====", ""},
      {"garbage after padding", "QQ==QUJD", "A"},
      {"url characters in standard text", "-_8=", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    EXPECT_FALSE(Base64Decode(c.text, &out));
    EXPECT_EQ(out, c.partial);
  }
  std::string out;
  EXPECT_FALSE(Base64UrlDecode("+/8=", &out));
}

TEST(Base64, SkipsLineBreaksLikeTheConverterDecoder) {
  std::string out;
  EXPECT_TRUE(Base64Decode("QUJD\r\nQU\nI=\n", &out));
  EXPECT_EQ(out, "ABCAB");
}

TEST(Hex, EncodesLowerAndUpperCase) {
  const std::string bytes("\x00\x0f\xa5\xff", 4);
  EXPECT_EQ(HexEncode(bytes), "000fa5ff");
  EXPECT_EQ(HexEncodeUpper(bytes), "000FA5FF");
  EXPECT_EQ(HexEncode(""), "");
}

TEST(Hex, DecodesEitherCaseAndRejectsMalformedText) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    std::string bytes;  // on failure: the bytes decoded before the fault
  };
  const Case cases[] = {
      {"empty", "", true, ""},
      {"lower case", "000fa5ff", true, std::string("\x00\x0f\xa5\xff", 4)},
      {"upper case", "000FA5FF", true, std::string("\x00\x0f\xa5\xff", 4)},
      {"mixed case", "aBcD", true, "\xab\xcd"},
      {"odd length", "abc", false, "\xab"},
      {"non-hex digit", "zz", false, ""},
      {"non-hex later", "abzz", false, "\xab"},
      {"sign", "-1", false, ""},
      {"space", "ab cd", false, "\xab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    EXPECT_EQ(HexDecode(c.text, &out), c.ok);
    EXPECT_EQ(out, c.bytes);
  }
}

}  // namespace
}  // namespace common
