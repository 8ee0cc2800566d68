#include "common/local_address.h"

#include "platform/interfaces.h"
#include <gtest/gtest.h>

namespace common {
namespace {

TEST(PickLocalIPv4, FirstNonLoopbackAddressWithAnIPv4Form) {
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    const char* picked;
  };
  const Case cases[] = {
      {"no addresses", {}, "127.0.0.1"},
      {"loopbacks only", {"127.0.0.1", "::1"}, "127.0.0.1"},
      {"loopback first", {"127.0.0.1", "::1", "192.168.1.10"}, "192.168.1.10"},
      {"whole 127/8 is loopback", {"127.5.5.5", "10.0.0.2"}, "10.0.0.2"},
      {"first of several", {"10.0.0.1", "192.168.0.1"}, "10.0.0.1"},
      {"plain IPv6 skipped", {"fe80::1", "2001:db8::1", "172.16.0.1"}, "172.16.0.1"},
      {"IPv6 only", {"2001:db8::1"}, "127.0.0.1"},
      {"IPv4-mapped IPv6 in dotted form", {"fe80::1", "::ffff:192.0.2.7", "10.0.0.1"}, "192.0.2.7"},
      {"IPv4-mapped IPv6 in hex form", {"::ffff:c000:207"}, "192.0.2.7"},
      {"IPv4-mapped loopback", {"::ffff:127.0.0.1", "10.1.1.1"}, "10.1.1.1"},
      {"text that is no address", {"not-an-address", "", "172.16.0.9"}, "172.16.0.9"},
      {"with prefix length", {"192.168.1.10/24"}, "192.168.1.10"},
      {"link-local with zone", {"fe80::1%eth0", "10.9.9.9"}, "10.9.9.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PickLocalIPv4(c.addresses), c.picked);
  }
}

TEST(LocalIPv4, GivesADottedAddressOfThisMachine) {
  std::string address = LocalIPv4();
  unsigned char parsed[4];
  ASSERT_TRUE(platform::IPv4Bytes(address, parsed)) << address;
  EXPECT_TRUE(address == "127.0.0.1" || address.rfind("127.", 0) != 0) << address;
}

}  // namespace
}  // namespace common
