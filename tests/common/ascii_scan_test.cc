#include "common/ascii_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

// The byte-at-a-time rule the scanner must agree with.
size_t Reference(const std::string& s, unsigned char last, const std::string& stops) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b > last || stops.find(static_cast<char>(b)) != std::string::npos) return i;
  }
  return s.size();
}

TEST(PlainAsciiPrefix, StopsWhereTheRuleSays) {
  struct Case {
    const char* name;
    std::string text;
    size_t json;    // 0x20..0x7F without " and backslash
    size_t notice;  // 0x20..0x7E without " backslash < > &
  };
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"all plain", "ADM-CID 1130 01 005", 19, 19},
      {"quote", "ab\"cd", 2, 2},
      {"html characters stop only the notice", "a<b>&c", 6, 1},
      {"DEL", "abc\x7f", 4, 3},
      {"line feed after a block", std::string(20, 'x') + "\n", 20, 20},
      {"high byte in the second block", std::string(17, 'y') + "\xc3\xa9", 17, 17},
      {"NUL at the start", std::string("\0a", 2), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((PlainAsciiPrefix<0x7F, '"', '\\'>(c.text.data(), c.text.size())), c.json);
    EXPECT_EQ((PlainAsciiPrefix<0x7E, '"', '\\', '<', '>', '&'>(c.text.data(), c.text.size())),
              c.notice);
  }
}

TEST(PlainAsciiPrefix, AgreesWithTheByteRuleForEveryByteAtEveryPosition) {
  // Each byte value at each position of a 40-byte plain text: inside the
  // first and second 16-byte block and in the tail.
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 40; ++at) {
      std::string s(40, 'a');
      s[at] = static_cast<char>(b);
      SCOPED_TRACE(testing::Message() << "byte " << b << " at " << at);
      ASSERT_EQ((PlainAsciiPrefix<0x7F, '"', '\\'>(s.data(), s.size())), Reference(s, 0x7F, "\"\\"));
      ASSERT_EQ((PlainAsciiPrefix<0x7E, '"', '\\', '<', '>', '&'>(s.data(), s.size())),
                Reference(s, 0x7E, "\"\\<>&"));
      ASSERT_EQ((PlainAsciiPrefix<0x7E>(s.data(), s.size())), Reference(s, 0x7E, ""));
    }
  }
}

// CopyPlainAscii counts what PlainAsciiPrefix counts, copies that run, and
// writes nothing at or past `to[n]`.
TEST(CopyPlainAscii, CopiesTheRunAndStaysWithinTheRoom) {
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 40; ++at) {
      std::string s(40, 'a');
      for (size_t k = 0; k < s.size(); ++k) s[k] = static_cast<char>('a' + k % 26);
      s[at] = static_cast<char>(b);
      SCOPED_TRACE(testing::Message() << "byte " << b << " at " << at);
      for (size_t n : {s.size(), at + 1, size_t{16}, size_t{17}}) {
        if (n > s.size()) continue;
        std::string to(n + 8, '#');
        const size_t run = CopyPlainAscii<0x7F, '"', '\\'>(s.data(), n, to.data());
        ASSERT_EQ(run, (PlainAsciiPrefix<0x7F, '"', '\\'>(s.data(), n)));
        EXPECT_EQ(to.substr(0, run), s.substr(0, run));
        EXPECT_EQ(to.substr(n), std::string(8, '#'));
      }
      std::string to(s.size(), '#');
      ASSERT_EQ((CopyPlainAscii<0x7E, '"', '\\', '<', '>', '&'>(s.data(), s.size(), to.data())),
                Reference(s, 0x7E, "\"\\<>&"));
    }
  }
}

}  // namespace
}  // namespace common
