#include "platform/interfaces.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace platform {
namespace {

TEST(InterfaceAddresses, ListsParsableAddressesIncludingLoopback) {
  std::vector<std::string> addresses = InterfaceAddresses();
  ASSERT_FALSE(addresses.empty());
  for (const std::string& text : addresses) {
    SCOPED_TRACE(text);
    in6_addr buf{};
    EXPECT_TRUE(inet_pton(AF_INET, text.c_str(), &buf) == 1 ||
                inet_pton(AF_INET6, text.c_str(), &buf) == 1);
  }
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
}

}  // namespace
}  // namespace platform
