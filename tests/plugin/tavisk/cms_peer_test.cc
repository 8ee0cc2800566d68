// Server mode and the CMS at the other end: who may hold the one connection,
// and how a peer that takes it without answering gives it up to the CMS.
// (Connections from 127.0.0.2: Linux routes all of 127/8 to loopback.)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/socket.h"
#include "plugin/tavisk/cms_allow_list.h"
#include "tavisk_fixture.h"

namespace tavisk::testing {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// A connection to 127.0.0.1:`port` from `source`.
platform::UniqueFd DialFrom(const char* source, int port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return {};
  }
  return fd;
}

// Whether the peer closed `fd` (after whatever it wrote) within two seconds.
bool ClosedByPeer(int fd) {
  std::string err;
  char buf[256];
  if (!platform::SetReadTimeout(fd, 2, &err)) return false;
  while (platform::ReadOnce(fd, buf, &err) > 0) {
  }
  return err == "EOF";
}

class CmsPeer : public TaviskFixture {
 protected:
  // Each case works in a directory of its own: the allow list is a file of
  // the working directory.
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() / ("cms-peer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "pluginconf" / "tavisk");
    std::filesystem::current_path(dir_);
    TaviskFixture::SetUp();
  }
  void TearDown() override {
    TaviskFixture::TearDown();
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path previous_;
  std::filesystem::path dir_;
};

TEST_F(CmsPeer, WithAnAllowListOnlyTheListedCmsIsServed) {
  std::ofstream(std::string(kCmsAllowListFile)) << "# the station\n127.0.0.2\n";
  const int port = testing_support::FreeLoopbackPort();
  Configure({{"transforwardMode", 1}, {"port", port}});
  StartPlugin();
  ASSERT_TRUE(Until([&] { return protocol_->TCPServer.GetPortState() == 1; }));

  platform::UniqueFd rogue = DialFrom("127.0.0.1", port);
  ASSERT_TRUE(rogue);
  EXPECT_TRUE(ClosedByPeer(rogue.Get()));
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "refuse remote con:127.0.0.1:"));
  EXPECT_EQ(protocol_->TCPServer.GetPortState(), 1);

  platform::UniqueFd cms = DialFrom("127.0.0.2", port);
  ASSERT_TRUE(cms);
  ASSERT_TRUE(Until([&] { return protocol_->TCPServer.GetPortState() == 2; }));
  EXPECT_EQ(protocol_->TCPServer.GetRemoteConAddr().rfind("127.0.0.2:", 0), 0u);
}

TEST_F(CmsPeer, ASilentSquatterGivesWayToTheCmsWithinOneHeartbeat) {
  const int port = testing_support::FreeLoopbackPort();
  Configure({{"transforwardMode", 1}, {"port", port}, {"heartbeatEnable", true}, {"interval", 30}});
  StartPlugin();
  // Takes the connection first, reads everything, answers nothing.
  platform::UniqueFd squatter = DialFrom("127.0.0.1", port);
  ASSERT_TRUE(squatter);
  ASSERT_TRUE(Until([&] { return protocol_->TCPServer.GetPortState() == 2; }));
  auto& cms = AddDialingCms(port);  // refused while the squatter holds the port
  ASSERT_TRUE(Until([&] { return log_.Contains("map has con, rst remote con:"); }, hours(1)));
  // The first heartbeat goes unanswered: three attempts, the squatter is
  // dropped, and the CMS's next dial is served.
  ASSERT_TRUE(Until([&] { return log_.Contains("handleHB fail, Ret:9"); }, hours(1)));
  ASSERT_TRUE(Until([&] { return Count(cms, "heartbeat") >= 1; }, seconds(40)));
  EXPECT_EQ(NotifyOne(Event("k", "ABCD", AlarmContent())).Status, 1);
  EXPECT_EQ(Count(cms, "alarm"), 1u);
  EXPECT_TRUE(ClosedByPeer(squatter.Get()));
}

}  // namespace
}  // namespace tavisk::testing
