// The Sur-Gard plugin's link choice by settings: Start and Stop of the
// selected link, the connection-state texts, the hand-over of settings to
// the server and serial links, and the server-port check.
#include "plugin/tavisk/tavisk_protocol.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/applog.h"
#include "common/clock.h"
#include "common/encoding.h"
#include "platform/socket.h"
#include "types/json.h"

namespace {

using namespace std::chrono_literals;

class TaviskTest : public ::testing::Test {
 protected:
  // The injected port probe counts each call in portChecks_ and answers true, meaning the port is
  // taken, only for usedPort_ (4000), so ServerPortCheck can see both whether a probe ran and its
  // outcome without opening real sockets.
  TaviskTest() {
    auto protocol = std::make_unique<tavisk::TaviskProtocol>([this](int port) {
      ++portChecks_;
      return port == usedPort_;
    });
    // The raw pointer is taken before ownership moves into the Plugin, so it stays usable only
    // while plugin_ lives.
    tavisk_ = protocol.get();
    plugin_ = std::make_unique<tavisk::Plugin>(std::move(protocol), clock_);
    plugin_->Init();
  }
  // A test that leaves the plugin in any state other than kStopped gets it stopped here, with the
  // fake clock driven so that Stop can finish.
  ~TaviskTest() override {
    if (plugin_->getCurrentState() != plugin::PluginState::kStopped) (void)StopAndWait();
  }

  void Configure(const std::string& settings) {
    // The settings are Base64-encoded into pluginConfigValue, and that object is then quoted as a
    // JSON string for the request's Value, so the settings are wrapped twice.
    const std::string value = R"({"pluginConfigValue":")" + common::Base64Encode(settings) + R"("})";
    ASSERT_EQ(plugin_->Config(R"({"ConfigType":"cmsDynamicConfig","Value":)" + types::json::Quote(value) + "}").error, "");
  }

  rilko::CallResult StopAndWait() {
    // Stop runs on its own thread because it waits on the fake clock; this thread moves the clock
    // in 100 ms steps until the future is ready or 10 fake minutes pass.
    auto stop = std::async(std::launch::async, [this] { return plugin_->Stop(""); });
    // A generous fake limit: each step takes only a couple of real milliseconds.
    EXPECT_TRUE(clock_.AdvanceUntil([&] { return stop.wait_for(0s) == std::future_status::ready; },
                                    100ms, 10min));
    return stop.get();
  }

  std::string ConState() { return plugin_->GetConStateInfo("").reply; }

  common::FakeClock clock_;
  int portChecks_ = 0;
  int usedPort_ = 4000;
  tavisk::TaviskProtocol* tavisk_ = nullptr;
  std::unique_ptr<tavisk::Plugin> plugin_;
};

// Mode 0 gives the serial link whatever transforwardMode says; mode 1 gives the client link only
// for transforwardMode 0, and any other value, 5 included, gives the server; mode 2 gives no link.
TEST(TaviskSelectLink, ByModeAndTransforwardMode) {
  struct Case {
    int64_t mode;
    int64_t transforward;
    tavisk::LinkKind link;
  };
  const Case cases[] = {{0, 0, tavisk::LinkKind::kSerial}, {0, 1, tavisk::LinkKind::kSerial},
                        {1, 0, tavisk::LinkKind::kClient}, {1, 1, tavisk::LinkKind::kServer},
                        {1, 5, tavisk::LinkKind::kServer}, {2, 0, tavisk::LinkKind::kNone}};
  for (const Case& c : cases) {
    // Both values are packed into one number for the trace, e.g. mode 1 with transforwardMode 5
    // shows as 15.
    SCOPED_TRACE(c.mode * 10 + c.transforward);
    tavisk::Config settings;
    settings.Mode = c.mode;
    settings.TransforwardMode = c.transforward;
    EXPECT_EQ(tavisk::SelectLink(settings), c.link);
  }
}

TEST_F(TaviskTest, ConfigHandsTheServerAndSerialLinksTheirSettings) {
  Configure(R"({"address":"192.0.2.5","port":7001,"serialPort":"/dev/ttyS3","serialBaudRate":19200,)"
            R"("serialDataBits":7,"serialStopBits":2,"serialParity":"Even"})");
  EXPECT_EQ(tavisk_->TCPServer.GetConfig().ListenAddr, "192.0.2.5");
  EXPECT_EQ(tavisk_->TCPServer.GetConfig().ListenPort, 7001);
  const cmslink::SerialClientConfig serial = tavisk_->ComClient.GetConfig();
  EXPECT_EQ(serial.SerialPort, "/dev/ttyS3");
  EXPECT_EQ(serial.SerialBaudRate, 19200);
  EXPECT_EQ(serial.SerialDataBits, 7);
  EXPECT_EQ(serial.SerialStopBits, 2.0f);
  EXPECT_EQ(serial.SerialParity, "Even");
  // The port setting reaches the plugin's own multi-client as FirstPort as well as the server
  // link.
  EXPECT_EQ(plugin_->MultiTCPClient.GetConfig().FirstPort, 7001);
}

// With no link selected, Start logs the error but the state still reads running, and Stop answers
// with a reply text rather than an error.
TEST_F(TaviskTest, UnknownModeStartsNothingAndStopSaysSo) {
  Configure(R"({"mode":2})");
  applog::Capture log;
  (void)plugin_->Start("");
  EXPECT_TRUE(log.Contains(applog::Category::kError, "unknown type:2"));
  EXPECT_EQ(plugin_->GetState("").reply, "running");
  const rilko::CallResult r = StopAndWait();
  EXPECT_EQ(r.reply, "plugin mode unknown");
  EXPECT_EQ(r.error, "");
  // One line comes from Start and one from Stop.
  EXPECT_EQ(log.Count("unknown type:2"), 2);
  EXPECT_TRUE(log.Contains("plugin wait C/S over"));
  EXPECT_EQ(plugin_->getCurrentState(), plugin::PluginState::kStopped);
}

TEST_F(TaviskTest, SerialPortThatCannotOpen) {
  Configure(R"({"mode":0,"serialPort":"/dev/no-such-port","responseTimeout":3})");
  applog::Capture log;
  (void)plugin_->Start("");
  EXPECT_TRUE(log.Contains(applog::Category::kError, "plugin ComClient Start fail"));
  // The responseTimeout setting becomes the serial client's read timeout.
  EXPECT_EQ(tavisk_->ComClient.ReadTimeoutSeconds(), 3);
  EXPECT_EQ(ConState(), R"({"status":1,"detail":"Connection to /dev/no-such-port failed."})");
  (void)StopAndWait();
  EXPECT_TRUE(log.Contains("plugin wait C/S over"));
}

TEST_F(TaviskTest, ServerStateTextsFollowTheCmsConnection) {
  // A free loopback port for the server.
  std::string error;
  // Listening on port 0 lets the system pick a free port; closing the probe frees that port for
  // the plugin's server.
  platform::UniqueFd probe = platform::ListenTcp("127.0.0.1", 0, &error);
  ASSERT_TRUE(probe) << error;
  const int port = platform::LocalPort(probe.Get());
  EXPECT_TRUE(probe.Close());

  Configure(R"({"mode":1,"transforwardMode":1,"port":)" + std::to_string(port) + "}");
  // Not listening yet.
  EXPECT_EQ(ConState(), R"({"status":0,"detail":"Fail to start the server.Please check if the Port is occupied"})");
  (void)plugin_->Start("");
  // Listening without a CMS connection: status 0, no detail.
  EXPECT_EQ(ConState(), R"({"status":0,"detail":""})");

  platform::UniqueFd cms = platform::DialTcp("127.0.0.1", port, 5, &error);
  ASSERT_TRUE(cms) << error;
  std::string state;
  // The server records the CMS connection on its own thread, so the state is polled for up to
  // about 2000 real milliseconds.
  for (int i = 0; i < 2000; ++i) {
    state = ConState();
    if (state.find(R"("status":2)") != std::string::npos) break;
    std::this_thread::sleep_for(1ms);
  }
  // The detail is checked as a prefix and a suffix because the text between them holds the CMS
  // end's port, which the system chooses.
  EXPECT_NE(state.find(R"({"status":2,"detail":"Connection to 127.0.0.1)"), std::string::npos) << state;
  EXPECT_NE(state.find(R"( succeeded"})"), std::string::npos) << state;

  // A Config to client mode between Start and Stop: Stop still stops the server.
  Configure(R"({"transforwardMode":0})");
  applog::Capture log;
  // Stop still tears down the server that Start opened, even though the last Config selected
  // client mode, and ListeningPort then reads 0.
  EXPECT_EQ(StopAndWait().reply, "");
  EXPECT_EQ(tavisk_->TCPServer.ListeningPort(), 0);
  EXPECT_TRUE(cms.Close());
}

TEST_F(TaviskTest, ServerPortCheck) {
  // The configured port 5000 is the one the check treats as the server's own, so submitting it is
  // not probed.
  Configure(R"({"mode":1,"transforwardMode":1,"port":5000})");
  struct Case {
    const char* name;
    std::string submitted;
    int code;
    int probes;
    const char* record;
  };
  // Only mode 1 with transforwardMode 1 is probed; 303 is the reply for a port the probe reports
  // as taken (4000), and the record is the slow-category log line the check writes.
  const Case cases[] = {
      {"port in use", R"({"mode":1,"transforwardMode":1,"address":"a","port":4000})", 303, 1,
       "check server:a, 4000"},
      {"port free", R"({"mode":1,"transforwardMode":1,"port":4001})", 0, 1, "check server:, 4001"},
      {"the running server's own port is not probed", R"({"mode":1,"transforwardMode":1,"address":"b","port":5000})",
       0, 0, "no need to check server:b, 5000"},
      {"client mode is not probed", R"({"mode":1,"transforwardMode":0,"address":"192.0.2.1","port":4000})", 0, 0, ""},
      {"transforwardMode 2 is not probed", R"({"mode":1,"transforwardMode":2,"port":4000})", 0, 0, ""},
      {"serial mode is not probed", R"({"mode":0,"port":4000})", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is reset so that each case counts only its own probes.
    portChecks_ = 0;
    applog::Capture log;
    const rilko::CallResult r = plugin_->VerifyProtocolParams(common::Base64Encode(c.submitted));
    EXPECT_EQ(r.reply, R"({"verifyRet":)" + std::to_string(c.code) + "}");
    EXPECT_EQ(portChecks_, c.probes);
    // An empty record means the case does not check the log at all.
    if (*c.record) {
      EXPECT_TRUE(log.Contains(applog::Category::kSlow, c.record));
    }
  }
}

}  // namespace
