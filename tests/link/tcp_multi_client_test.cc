/*
 * Exercises TCPMultiClient, which keeps one current link to a primary TCP receiver or an optional
 * secondary and checks them on a timer tick. A FakeClock drives the tick: RunTick waits until the
 * timer task sleeps, advances the clock by one tick, then polls CompletedTicks. Each probe sends
 * the heartbeat built by the attached callback and hands the reply to the verify callback. Between
 * ticks the detect mode records what the next tick will probe, and ExpectCurrent checks that mode
 * with the current client's number and connected flag.
 */
#include "link/tcp_multi_client.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/applog.h"
#include "common/clock.h"
#include "link/scripted_receiver.h"

namespace cmslink {
namespace {

using linktest::ScriptedReceiver;
using namespace std::chrono_literals;

// The supervisor on a fake clock, with a heartbeat "HB" and a verify callback
// that accepts answers starting with "ACK".
class MultiClientTest : public ::testing::Test {
 protected:
  MultiClientTest() {
    multi_.AttachMakeHBCallback([] { return std::string("HB"); });
    multi_.AttachDetectCallback([](std::span<const char> answer) {
      return answer.size() >= 3 && std::string_view(answer.data(), 3) == "ACK";
    });
  }

  void Configure(int firstPort, int secondPort = 0, int connectionType = 0) {
    TCPMultiClientConfig cfg;
    cfg.FirstAddress = "127.0.0.1";
    cfg.FirstPort = firstPort;
    cfg.SecondEnable = secondPort != 0;
    cfg.SecondAddress = secondPort != 0 ? "127.0.0.1" : "";
    cfg.SecondPort = secondPort;
    cfg.ConnectionType = connectionType;
    multi_.SetConfig(cfg);
  }

  // Lets exactly one 5-second tick run to its end.
  void RunTick() {
    // Advancing only once the timer task is blocked in the fake clock means the Advance wakes a
    // sleeper that is already waiting.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    uint64_t before = multi_.CompletedTicks();
    clock_.Advance(TCPMultiClient::kTick);
    // A real-time bound of 20 s, so a tick that never finishes fails the test instead of hanging
    // it.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (multi_.CompletedTicks() == before && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(multi_.CompletedTicks(), before);
  }

  void ExpectCurrent(bool connected, int type, int mode) {
    // ClientObjectType is 1 for the primary and 2 for the secondary, as the tests below show.
    MultiClientConSate cur = multi_.getClientConState();
    EXPECT_EQ(cur.IsConnected, connected);
    EXPECT_EQ(cur.ClientObjectType, type);
    EXPECT_EQ(multi_.getDetectMode(), mode);
  }

  common::FakeClock clock_;
  applog::Capture log_;
  // multi_ is built from clock_, which must be declared above it because members are constructed
  // in declaration order.
  TCPMultiClient multi_{clock_};
  std::array<char, 64> buffer_{};
};

TEST_F(MultiClientTest, ReachablePrimaryBecomesCurrentAndNothingIsProbed) {
  ScriptedReceiver primary;
  Configure(primary.Port());
  ASSERT_TRUE(multi_.Start());
  // With the primary reachable at Start there is nothing to probe (kModeNone), so the two ticks
  // send no message and no second connection is accepted.
  ExpectCurrent(true, 1, TCPMultiClient::kModeNone);
  RunTick();
  RunTick();
  EXPECT_TRUE(primary.Messages().empty());
  EXPECT_TRUE(primary.WaitForAccepted(1));
  EXPECT_EQ(primary.Accepted(), 1);

  MultiExchange ex = multi_.SendAndRecv("MSG", buffer_, 2);
  EXPECT_EQ(ex.code, LinkResult::kAnswer);
  // The receiver's default answer, "ACK", is three bytes.
  EXPECT_EQ(ex.bytes, 3u);
  EXPECT_EQ(ex.linkType, 1);
  CurrentConInfo info = multi_.GetCurrentConInfo();
  EXPECT_TRUE(info.connected);
  EXPECT_EQ(info.port, primary.Port());
  EXPECT_EQ(multi_.GetCurrentConLocalInfo(), std::make_pair(true, std::string("127.0.0.1")));
  EXPECT_TRUE(multi_.Stop());
}

TEST_F(MultiClientTest, LonePrimaryIsProbedEveryTickUntilItAnswersValidly) {
  ScriptedReceiver primary;
  primary.Refuse();
  const int port = primary.Port();
  Configure(port);
  // With no secondary configured, the failed primary leaves the mode at kModeOnlyFirst, so every
  // tick probes it again.
  ASSERT_TRUE(multi_.Start());  // unreachable is not an error
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "start first fail"));
  ExpectCurrent(false, 1, TCPMultiClient::kModeOnlyFirst);
  MultiExchange ex = multi_.SendAndRecv("MSG", buffer_, 1);
  EXPECT_EQ(ex.code, LinkResult::kNotConnected);
  EXPECT_EQ(ex.linkType, 1);

  RunTick();
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "ONLY_FIRST"));
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "FirstClient test fail"));
  ExpectCurrent(false, 1, TCPMultiClient::kModeOnlyFirst);

  // The receiver comes back but answers the probe with something invalid.
  auto back = std::make_unique<ScriptedReceiver>(port);
  // The new receiver takes the old port. Its "NAK" reaches the probe (one message arrives) but is
  // rejected by the verify callback, so the primary stays down.
  back->SetMode(ScriptedReceiver::Mode::kAnswer, "NAK");
  RunTick();
  EXPECT_EQ(back->Messages().size(), 1u);
  ExpectCurrent(false, 1, TCPMultiClient::kModeOnlyFirst);

  back->SetMode(ScriptedReceiver::Mode::kAnswer, "ACK");
  RunTick();
  ExpectCurrent(true, 1, TCPMultiClient::kModeNone);
  EXPECT_EQ(multi_.SendAndRecv("MSG", buffer_, 2).code, LinkResult::kAnswer);
  EXPECT_TRUE(multi_.Stop());
}

TEST_F(MultiClientTest, FailsOverToSecondaryAndReturnsToPrimaryWhenItPasses) {
  const int primaryPort = linktest::UnusedPort();
  ScriptedReceiver secondary;
  Configure(primaryPort, secondary.Port());
  ASSERT_TRUE(multi_.Start());
  // The primary is on an unused port, so Start connects nothing, and the mode says the next tick
  // goes from the first to the second.
  ExpectCurrent(false, 1, TCPMultiClient::kModeFirstToSecond);

  RunTick();
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "FirstClient test fail, to test second"));
  // After the switch the mode becomes kModeSecondToFirst: later ticks keep probing the primary
  // while the secondary serves.
  ExpectCurrent(true, 2, TCPMultiClient::kModeSecondToFirst);
  MultiExchange ex = multi_.SendAndRecv("MSG", buffer_, 2);
  EXPECT_EQ(ex.code, LinkResult::kAnswer);
  EXPECT_EQ(ex.linkType, 2);
  EXPECT_EQ(multi_.GetCurrentConInfo().port, secondary.Port());

  // Still on the secondary while the primary stays down.
  RunTick();
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "SECOND_TO_FIRST"));
  ExpectCurrent(true, 2, TCPMultiClient::kModeSecondToFirst);

  // Once a receiver listens on the primary's port, the next probe passes, and the supervisor
  // returns to client 1 with nothing left to probe.
  ScriptedReceiver primary(primaryPort);
  RunTick();
  ExpectCurrent(true, 1, TCPMultiClient::kModeNone);
  ex = multi_.SendAndRecv("MSG", buffer_, 2);
  EXPECT_EQ(ex.code, LinkResult::kAnswer);
  EXPECT_EQ(ex.linkType, 1);
  EXPECT_TRUE(multi_.Stop());
}

TEST_F(MultiClientTest, ReportOnSecondaryStopsBothAndProbesPrimaryFirst) {
  ScriptedReceiver primary;
  ScriptedReceiver secondary;
  Configure(primary.Port(), secondary.Port());
  primary.Refuse();
  ASSERT_TRUE(multi_.Start());
  RunTick();
  ExpectCurrent(true, 2, TCPMultiClient::kModeSecondToFirst);

  // The report drops the current link: it stops the secondary and clears the connected flag, but
  // the type stays 2 until a tick decides again.
  EXPECT_TRUE(multi_.NotifyConAbnormal());
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "notify abnormal, check current:true,2"));
  ExpectCurrent(false, 2, TCPMultiClient::kModeSecondToFirst);
  EXPECT_EQ(multi_.SecondClient().GetState(), TCPClient::kStateStopped);
  EXPECT_EQ(multi_.SendAndRecv("MSG", buffer_, 1).code, LinkResult::kNotConnected);

  RunTick();  // primary fails, the secondary is probed and started again
  ExpectCurrent(true, 2, TCPMultiClient::kModeSecondToFirst);
  EXPECT_TRUE(multi_.Stop());
}

TEST_F(MultiClientTest, ProbeHandsTheWholeZeroFilledBufferToVerify) {
  ScriptedReceiver primary;
  Configure(primary.Port());
  size_t seenSize = 0;
  bool tailIsZero = false;
  multi_.AttachDetectCallback([&](std::span<const char> answer) {
    seenSize = answer.size();
    // The answer is three bytes ("ACK"), so everything past index 3 is the unfilled part of the
    // probe buffer.
    tailIsZero = std::all_of(answer.begin() + 3, answer.end(), [](char c) { return c == 0; });
    return true;
  });
  // TestClient probes a client directly by number; no Start is needed.
  EXPECT_TRUE(multi_.TestClient(1));
  EXPECT_EQ(seenSize, TCPMultiClient::kProbeBufferSize);
  EXPECT_TRUE(tailIsZero);
  EXPECT_EQ(primary.Messages(), std::vector<std::string>{"HB"});

  // Without a verify callback any answer passes; with no answer it fails.
  multi_.DetachDetectCallback();
  EXPECT_TRUE(multi_.TestClient(1));
  primary.SetMode(ScriptedReceiver::Mode::kCloseWithoutAnswer);
  EXPECT_FALSE(multi_.TestClient(1));
  // A peer that closes without replying gives zero received bytes, and the probe fails even
  // without a verify callback.
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "test con fail, client type:1, ret:9, recvData len:0"));
}

TEST_F(MultiClientTest, InvalidPrimarySettingsFailStart) {
  struct Case {
    const char* name;
    const char* address;
    int port;
    const char* logged;
  };
  // Ports outside 1 to 65535 and an empty address are rejected, and the log text is matched
  // exactly as written.
  const Case cases[] = {
      {"port 0", "127.0.0.1", 0, "invaild add:127.0.0.1, port:0"},
      {"port 65536", "127.0.0.1", 65536, "invaild add:127.0.0.1, port:65536"},
      {"no address", "", 5000, "invaild add:, port:5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCPMultiClient multi(clock_);
    TCPMultiClientConfig cfg;
    cfg.FirstAddress = c.address;
    cfg.FirstPort = c.port;
    multi.SetConfig(cfg);
    log_.Clear();
    EXPECT_FALSE(multi.Start());
    EXPECT_TRUE(log_.Contains(applog::Category::kError, c.logged));
    EXPECT_EQ(multi.getDetectMode(), TCPMultiClient::kModeNone);
    EXPECT_TRUE(multi.Stop());  // ends the timer task that Start left running
  }
}

TEST_F(MultiClientTest, StopWaitsForARunningProbeAndLeavesEverythingDown) {
  ScriptedReceiver primary;
  Configure(primary.Port());
  ASSERT_TRUE(multi_.Start());
  // Dropping the primary sets kModeOnlyFirst, so the next tick sends a probe that HoldAnswers can
  // keep waiting.
  ASSERT_TRUE(multi_.NotifyConAbnormal());
  ExpectCurrent(false, 1, TCPMultiClient::kModeOnlyFirst);

  primary.HoldAnswers();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(TCPMultiClient::kTick);
  ASSERT_TRUE(primary.WaitForMessages(1));  // the probe is in flight

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_TRUE(multi_.Stop());
    stopped = true;
  });
  // Real time for Stop to return early if it did not wait for the tick in flight.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped.load()) << "Stop returned while a tick was probing";
  primary.Release();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(multi_.IsConnected());
  MultiExchange ex = multi_.SendAndRecv("MSG", buffer_, 1);
  EXPECT_EQ(ex.code, LinkResult::kNotConnected);
  // After Stop there is no current client, so the link type is 0.
  EXPECT_EQ(ex.linkType, 0);
  // No sleeper left on the fake clock: the timer task has ended, not just paused.
  EXPECT_EQ(clock_.Sleepers(), 0);
}

TEST_F(MultiClientTest, StopWithoutStartDoesNotWait) {
  EXPECT_TRUE(multi_.Stop());
  // Without Start there is no timer task, so Stop logs no wait for it.
  EXPECT_FALSE(log_.Contains("proc wait over"));
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "TCPMultiClient Stop leave"));
}

TEST_F(MultiClientTest, DisabledSecondaryKeepsItsPreviousSettings) {
  Configure(1000, 2000);
  // Port 0 turns SecondEnable off, yet the secondary client keeps port 2000 from the earlier
  // config.
  Configure(1000, 0);
  EXPECT_EQ(multi_.SecondClient().GetConfig().Port, 2000);
  // The logged config is the one passed: the second address is empty and the second port is 0.
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "Config:{127.0.0.1 1000 false  0 0}"));
}

}  // namespace
}  // namespace cmslink
