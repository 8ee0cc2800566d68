// The unix endpoint's socket file on Linux: a socket, mode 0600 whatever the
// umask, and the system's own text for a name in use.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "rpc/endpoint.h"

namespace rilko {
namespace {

TEST(Endpoint, UnixSocketFileIsOwnerOnlyWhateverTheUmask) {
  char dir[] = "/tmp/rpc_endpoint_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/sock";
  mode_t old = ::umask(0);
  std::string error;
  platform::UniqueFd fd = Listen("unix", path, &error);
  ::umask(old);
  ASSERT_TRUE(fd) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A name in use fails, so the next attempt draws another.
  EXPECT_FALSE(Listen("unix", path, &error));
  EXPECT_NE(error.find("bind: Address already in use"), std::string::npos) << error;
  EXPECT_TRUE(fd.Close());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rilko
