// Endpoint kinds: address sequences, socket names, socket file mode.

#include "rpc/endpoint.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/files.h"

namespace rilko {
namespace {

// The tcp endpoint allows 500 attempts and hands out loopback addresses whose port rises by one
// per NextAddr call, starting at 1024.
TEST(Endpoint, TcpCountsUpFrom1024ForFiveHundredAttempts) {
  auto endpoint = MakeEndpoint("tcp");
  EXPECT_STREQ(endpoint->Proto(), "tcp");
  EXPECT_EQ(endpoint->Retries(), 500);
  EXPECT_EQ(endpoint->NextAddr(), "127.0.0.1:1024");
  EXPECT_EQ(endpoint->NextAddr(), "127.0.0.1:1025");
  EXPECT_EQ(endpoint->NextAddr(), "127.0.0.1:1026");
}

// The match is exact: "TCP" and "" fall back to unix just like "udp", with 4 attempts.
TEST(Endpoint, EveryOtherProtoIsUnixWithFreshEightCharacterNames) {
  for (const char* proto : {"unix", "TCP", "udp", ""}) {
    SCOPED_TRACE(proto);
    auto endpoint = MakeEndpoint(proto);
    EXPECT_STREQ(endpoint->Proto(), "unix");
    EXPECT_EQ(endpoint->Retries(), 4);
  }
  auto endpoint = MakeEndpoint("unix");
  std::set<std::string> names;
  // Fifty draws must be 8 characters from kRandomAlphabet, and the set must end with 50 entries,
  // so no name repeats.
  for (int i = 0; i < 50; ++i) {
    std::string name = endpoint->NextAddr();
    ASSERT_EQ(name.size(), 8u);
    EXPECT_EQ(name.find_first_not_of(kRandomAlphabet), std::string::npos) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 50u);
}

TEST(Endpoint, UnixSocketFileIsOwnerOnlyAndANameInUseFails) {
  std::string dir;
  std::string error;
  ASSERT_TRUE(platform::MakeTempDirectory("rpc_endpoint_", &dir, &error)) << error;
  std::string path = dir + "/sock";
  platform::UniqueFd fd = Listen("unix", path, &error);
  // An error that contains ": socket: " means the socket could not even be created, so the test is
  // skipped rather than failed; the temporary directory is removed first.
  if (!fd && error.find(": socket: ") != std::string::npos) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "no local (AF_UNIX) sockets on this system (wine 8 has none): " << error;
  }
  ASSERT_TRUE(fd) << error;
  EXPECT_TRUE(platform::IsOwnerOnly(path));
  // A name in use fails, so the next attempt draws another.
  EXPECT_FALSE(Listen("unix", path, &error));
  // The failure is reported at bind, with the proto and path in the text.
  EXPECT_NE(error.find("listen unix " + path + ": bind: "), std::string::npos) << error;
  EXPECT_TRUE(fd.Close());
  std::filesystem::remove_all(dir);
}

TEST(Endpoint, TcpPortInUseFails) {
  std::string error;
  // Port 0 picks a free port; find it, then try to listen on it again.
  platform::UniqueFd first = Listen("tcp", "127.0.0.1:0", &error);
  ASSERT_TRUE(first) << error;
  // LocalPort reads back the port the system chose.
  std::string addr = "127.0.0.1:" + std::to_string(platform::LocalPort(first.Get()));
  EXPECT_FALSE(Listen("tcp", addr, &error));
  EXPECT_NE(error.find("listen tcp " + addr + ": bind: "), std::string::npos) << error;
}

}  // namespace
}  // namespace rilko
