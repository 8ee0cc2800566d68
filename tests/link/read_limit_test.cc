#include "link/read_limit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

namespace cmslink {
namespace {

long LimitOf(int fd) {
  timeval tv{};
  socklen_t size = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &size) != 0) return -1;
  return tv.tv_sec;
}

TEST(ReadLimit, SetsTheLimitWhenItDiffersFromTheConnectionsAndAfterAFailure) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ReadLimit limit;
  std::string error;
  ASSERT_TRUE(limit.Apply(fds[0], 2, &error));
  EXPECT_EQ(LimitOf(fds[0]), 2);
  ASSERT_TRUE(limit.Apply(fds[0], 7, &error));
  EXPECT_EQ(LimitOf(fds[0]), 7);

  // A replaced connection gets the same limit once it is forgotten.
  limit.Forget();
  ASSERT_TRUE(limit.Apply(fds[1], 7, &error));
  EXPECT_EQ(LimitOf(fds[1]), 7);

  // A failed setting is not remembered as set.
  const int closed = fds[1];
  ::close(closed);
  EXPECT_FALSE(limit.Apply(closed, 3, &error));
  EXPECT_FALSE(error.empty());
  ASSERT_TRUE(limit.Apply(fds[0], 3, &error));
  EXPECT_EQ(LimitOf(fds[0]), 3);
  ::close(fds[0]);
}

}  // namespace
}  // namespace cmslink
