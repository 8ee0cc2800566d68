#include "platform/interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace platform {
namespace {

TEST(InterfaceAddresses, ListsParsableAddressesIncludingLoopback) {
  std::vector<std::string> addresses = InterfaceAddresses();
  ASSERT_FALSE(addresses.empty());
  for (const std::string& text : addresses) {
    SCOPED_TRACE(text);
    unsigned char v4[4];
    // Rough IPv6 test: the text has a colon and nothing but hex digits, colons and dots.
    bool isV6 = text.find(':') != std::string::npos &&
                text.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
    EXPECT_TRUE(IPv4Bytes(text, v4) || isV6);
  }
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
}

TEST(IPv4Bytes, TakesDottedAndMappedAddressesOnly) {
  struct Case {
    const char* text;
    bool ok;
    unsigned char bytes[4];
  } cases[] = {
      {"192.0.2.7", true, {192, 0, 2, 7}},
      {"::ffff:198.51.100.1", true, {198, 51, 100, 1}},
      {"::1", false, {}},
      {"fe80::1", false, {}},
      {"192.0.2", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned char out[4] = {};
    // The result must match c.ok; the bytes are compared only in the cases that succeed.
    ASSERT_EQ(IPv4Bytes(c.text, out), c.ok);
    if (c.ok) {
      EXPECT_TRUE(std::equal(out, out + 4, c.bytes));
    }
  }
}

}  // namespace
}  // namespace platform
