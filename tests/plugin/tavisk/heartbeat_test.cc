// Heartbeats and link upkeep in the three link modes, on the fake clock.

#include "platform/socket.h"
#include "tavisk_fixture.h"

namespace tavisk::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

class Heartbeat : public TaviskFixture {};

TEST_F(Heartbeat, ClientModeSendsOneHeartbeatPerIntervalWhileAnswered) {
  auto& cms = AddReceiver();
  Configure({{"port", cms.Port()}, {"heartbeatEnable", true}, {"interval", 60}});
  StartPlugin();
  ASSERT_TRUE(Until([&] { return Count(cms, "heartbeat") >= 1; }, minutes(1)));
  const int64_t first = clock_.NowMonotonicMs();
  ASSERT_TRUE(Until([&] { return Count(cms, "heartbeat") >= 2; }));
  const int64_t gap = clock_.NowMonotonicMs() - first;
  // Each heartbeat is seen once the receiver has read it, a moment of real
  // time in which the fake clock moves on by up to seconds on a busy machine:
  // one interval apart, far from two.
  EXPECT_GE(gap, 59'000);
  EXPECT_LE(gap, 75'000);
  const auto lines = cms.Messages();
  EXPECT_EQ(lines[0].compatibility, "MLR2");
  EXPECT_EQ(lines[0].error, "");
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "handleClientHB enter"));
}

TEST_F(Heartbeat, ChangedIntervalSendsAtOnce) {
  auto& cms = AddReceiver();
  Configure({{"port", cms.Port()}, {"heartbeatEnable", true}, {"interval", 600}});
  StartPlugin();
  ASSERT_TRUE(Until([&] { return Count(cms, "heartbeat") >= 1; }, minutes(1)));
  clock_.Advance(seconds(5));
  Configure({{"port", cms.Port()}, {"heartbeatEnable", true}, {"interval", 30}});
  const int64_t changed = clock_.NowMonotonicMs();
  ASSERT_TRUE(Until([&] { return Count(cms, "heartbeat") >= 2; }));
  EXPECT_LE(clock_.NowMonotonicMs() - changed, 2'000);
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "HB Interval changed"));
  const int64_t second = clock_.NowMonotonicMs();
  ASSERT_TRUE(Until([&] { return Count(cms, "heartbeat") >= 3; }));
  EXPECT_GE(clock_.NowMonotonicMs() - second, 29'000);
}

TEST_F(Heartbeat, ClientModeUnansweredHeartbeatHandsTheLinkToTheSupervisor) {
  auto& cms = AddReceiver(sim::AnswerMode::kSilent);
  Configure({{"port", cms.Port()}, {"heartbeatEnable", true}, {"interval", 30}});
  StartPlugin();
  // Each silent attempt holds a real second of read time-out: generous fake limits.
  ASSERT_TRUE(Until([&] { return log_.Contains("over max retry"); }, hours(1)));
  EXPECT_EQ(Count(cms, "heartbeat"), 3u);
  cms.SetAnswer(sim::AnswerMode::kAck);  // the supervisor's probes pass again
  ASSERT_TRUE(Until([&] { return log_.Contains("handleHB err over"); }, hours(1)));
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "handleHB err begin"));
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "notify abnormal"));
  EXPECT_TRUE(Until([&] { return plugin_->MultiTCPClient.IsConnected(); }, minutes(1)));
}

TEST_F(Heartbeat, AnyAnswerCountsInClientMode) {
  auto& cms = AddReceiver(sim::AnswerMode::kNak);
  Configure({{"port", cms.Port()}, {"heartbeatEnable", true}, {"interval", 30}});
  StartPlugin();
  ASSERT_TRUE(Until([&] { return Count(cms, "heartbeat") >= 2; }));
  EXPECT_FALSE(log_.Contains("over max retry"));
  EXPECT_TRUE(plugin_->MultiTCPClient.IsConnected());
}

TEST_F(Heartbeat, ServerModeSendsOnlyWhileACmsIsConnected) {
  const int port = testing_support::FreeLoopbackPort();
  Configure({{"transforwardMode", 1}, {"port", port}, {"heartbeatEnable", true}, {"interval", 30}});
  StartPlugin();
  Until([] { return false; }, seconds(40));  // listening, nobody connected
  EXPECT_EQ(protocol_->TCPServer.GetPortState(), 1);
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "handleServerHB enter"));
  auto& cms = AddDialingCms(port);
  ASSERT_TRUE(Until([&] { return Count(cms, "heartbeat") >= 2; }));
  EXPECT_FALSE(log_.Contains("handleHB fail"));
}

TEST_F(Heartbeat, ServerModeUnansweredHeartbeatDropsTheCms) {
  const int port = testing_support::FreeLoopbackPort();
  Configure({{"transforwardMode", 1}, {"port", port}, {"heartbeatEnable", true}, {"interval", 300}});
  StartPlugin();
  auto& cms = AddDialingCms(port, sim::AnswerMode::kSilent);
  ASSERT_TRUE(Until([&] { return Count(cms, "heartbeat") >= 3; }));
  ASSERT_TRUE(Until([&] { return log_.Contains("handleHB fail, Ret:9"); }));
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "Reset server Cons"));
  EXPECT_EQ(Count(cms, "heartbeat"), 3u);
  // Dropped at once, not after an interval: the CMS dials again and is
  // served while the task still waits out the interval.
  cms.SetAnswer(sim::AnswerMode::kAck);
  ASSERT_TRUE(Until([&] { return cms.Sessions() >= 2 && protocol_->TCPServer.GetPortState() == 2; }, hours(1)));
  EXPECT_EQ(Count(cms, "heartbeat"), 3u) << "served only by the next heartbeat";
  EXPECT_TRUE(Until([&] { return Count(cms, "heartbeat") >= 4; }, hours(1)));
}

TEST_F(Heartbeat, ServerRestartsAListenerWhosePortWasTakenOnceItIsFree) {
  const int port = testing_support::FreeLoopbackPort();
  std::string error;
  platform::UniqueFd blocker = platform::ListenTcp("0.0.0.0", port, &error);
  ASSERT_TRUE(blocker) << error;
  // Heartbeats off: the port is retried all the same.
  Configure({{"transforwardMode", 1}, {"port", port}});
  StartPlugin();
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "plugin TCPServer Start fail"));
  // Five seconds, one at a time, each once the task sleeps again.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(seconds(1));
  }
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_GE(log_.Count("start listen 0.0.0.0:" + std::to_string(port) + " fail, in use"), 4);
  EXPECT_NE(plugin_->GetConStateInfo("").reply.find("Fail to start the server"), std::string::npos);

  blocker = platform::UniqueFd();
  ASSERT_TRUE(Until([&] { return log_.Contains("HB to Restart ok!"); }, seconds(30)));
  EXPECT_EQ(protocol_->TCPServer.GetPortState(), 1);
  auto& cms = AddDialingCms(port);
  ASSERT_TRUE(Until([&] { return protocol_->TCPServer.GetPortState() == 2; }));
  EXPECT_EQ(NotifyOne(Event("k", "ABCD", AlarmContent())).Status, 1);
  EXPECT_EQ(Count(cms, "alarm"), 1u);
}

TEST_F(Heartbeat, StopEndsTheTask) {
  auto& cms = AddReceiver();
  Configure({{"port", cms.Port()}, {"heartbeatEnable", true}, {"interval", 600}});
  StartPlugin();
  ASSERT_TRUE(Until([&] { return Count(cms, "heartbeat") >= 1; }, minutes(1)));
  Drive([&] { (void)plugin_->Stop(""); });
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "STATE_STOPED handleHB leave!"));
  EXPECT_EQ(plugin_->getCurrentState(), plugin::PluginState::kStopped);
}

}  // namespace
}  // namespace tavisk::testing
