// Endpoint kinds: address sequences, socket names, socket file mode.

#include "rpc/endpoint.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace rilko {
namespace {

TEST(Endpoint, TcpCountsUpFrom1024ForFiveHundredAttempts) {
  auto endpoint = MakeEndpoint("tcp");
  EXPECT_STREQ(endpoint->Proto(), "tcp");
  EXPECT_EQ(endpoint->Retries(), 500);
  EXPECT_EQ(endpoint->NextAddr(), "127.0.0.1:1024");
  EXPECT_EQ(endpoint->NextAddr(), "127.0.0.1:1025");
  EXPECT_EQ(endpoint->NextAddr(), "127.0.0.1:1026");
}

TEST(Endpoint, EveryOtherProtoIsUnixWithFreshEightCharacterNames) {
  for (const char* proto : {"unix", "TCP", "udp", ""}) {
    SCOPED_TRACE(proto);
    auto endpoint = MakeEndpoint(proto);
    EXPECT_STREQ(endpoint->Proto(), "unix");
    EXPECT_EQ(endpoint->Retries(), 4);
  }
  auto endpoint = MakeEndpoint("unix");
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    std::string name = endpoint->NextAddr();
    ASSERT_EQ(name.size(), 8u);
    EXPECT_EQ(name.find_first_not_of(kRandomAlphabet), std::string::npos) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 50u);
}

TEST(Endpoint, UnixSocketFileIsOwnerOnlyWhateverTheUmask) {
  char dir[] = "/tmp/rpc_endpoint_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/sock";
  mode_t old = ::umask(0);
  std::string error;
  int fd = Listen("unix", path, &error);
  ::umask(old);
  ASSERT_GE(fd, 0) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A name in use fails, so the next attempt draws another.
  EXPECT_LT(Listen("unix", path, &error), 0);
  EXPECT_NE(error.find("bind: Address already in use"), std::string::npos) << error;
  ::close(fd);
  std::filesystem::remove_all(dir);
}

TEST(Endpoint, TcpPortInUseFails) {
  std::string error;
  // Port 0 picks a free port; find it, then try to listen on it again.
  int first = Listen("tcp", "127.0.0.1:0", &error);
  ASSERT_GE(first, 0) << error;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(first, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  EXPECT_LT(Listen("tcp", addr, &error), 0);
  EXPECT_NE(error.find("listen tcp " + addr + ": bind: "), std::string::npos) << error;
  ::close(first);
}

}  // namespace
}  // namespace rilko
