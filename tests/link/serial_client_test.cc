#include "link/serial_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "common/applog.h"
#include "platform/serial_port.h"
#include "platform/socket.h"

namespace cmslink {
namespace {

// A pseudo-terminal pair: the slave side plays the serial port, the master
// side (held by the test) plays the CMS at the other end of the cable.
class SerialLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    cms_ = platform::UniqueFd(master);
    slave_ = platform::UniqueFd(slave);  // kept open so the pair survives reopening
    name_ = name;
  }

  void StartLink(const std::string& parity = "None", float stopBits = 1, int timeout = 1) {
    link_.SetConfig({name_, 9600, 8, stopBits, parity});
    link_.InitSerialTimeout(timeout);
    ASSERT_TRUE(link_.Start());
  }

  // Reads what the plugin wrote to the line, waiting up to 2 s.
  std::string CmsRead() {
    pollfd p{cms_.Get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return "";
    char buf[256];
    ssize_t n = ::read(cms_.Get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  void CmsWrite(const std::string& text) {
    ASSERT_EQ(::write(cms_.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  termios SlaveSettings() {
    termios tio{};
    EXPECT_EQ(::tcgetattr(slave_.Get(), &tio), 0);
    return tio;
  }

  platform::UniqueFd cms_;
  platform::UniqueFd slave_;
  std::string name_;
  applog::Capture log_;
  SerialClient link_;
  std::array<char, 64> buffer_{};
};

TEST_F(SerialLinkTest, StrayBytesAnswerNoMessageAndAreNotTakenForTheNextAnswer) {
  StartLink();
  EXPECT_TRUE(link_.IsConnected());
  CmsWrite("OLD");  // a late answer to some earlier message
  // Let the stale bytes reach the port's input queue before the exchange.
  pollfd p{slave_.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  std::thread cms([&] {
    EXPECT_EQ(CmsRead(), "MSG");
    CmsWrite("ACK");
  });
  Exchange ex = link_.SendRecvAckWithTimout("MSG", buffer_, 99);
  cms.join();
  ASSERT_EQ(ex.code, LinkResult::kAnswer);
  EXPECT_EQ(std::string(buffer_.data(), ex.bytes), "ACK");
}

TEST_F(SerialLinkTest, SilentCmsGivesNoAnswerAfterTheReadLimit) {
  StartLink("None", 1, 1);
  Exchange ex = link_.SendRecvAckWithTimout("MSG", buffer_, 99);
  EXPECT_EQ(ex.code, LinkResult::kNoAnswer);
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "plugin read timout"));
  EXPECT_EQ(CmsRead(), "MSG");
}

TEST_F(SerialLinkTest, SendNotWaitAckOnlyWrites) {
  StartLink();
  EXPECT_EQ(link_.SendNotWaitAck("HB"), LinkResult::kAnswer);
  EXPECT_EQ(CmsRead(), "HB");
}


TEST_F(SerialLinkTest, LineSettingsReachThePort) {
  // A pseudo-terminal keeps the rate, the stop bits and the odd/stick parity
  // flags but forces 8 data bits and clears the parity-enable flag.
  struct Case {
    const char* parity;
    float stopBits;
    tcflag_t parityFlags;
    bool twoStopBits;
    const char* logged;
  };
  const Case cases[] = {
      {"None", 1, 0, false, nullptr},
      {"Odd", 2, PARODD, true, nullptr},
      {"Mark", 1, PARODD | CMSPAR, false, nullptr},
      {"Space", 3, CMSPAR, false, nullptr},
      {"odd", 1, 0, false, "unknown type:odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.parity) + " " + std::to_string(c.stopBits));
    SerialClient link;
    link.SetConfig({name_, 19200, 7, c.stopBits, c.parity});
    log_.Clear();
    ASSERT_TRUE(link.Start());
    termios tio = SlaveSettings();
    EXPECT_EQ(tio.c_cflag & (PARODD | CMSPAR), c.parityFlags);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStopBits);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B19200));
    if (c.logged != nullptr) {
      EXPECT_TRUE(log_.Contains(c.logged));
    }
    EXPECT_TRUE(link.Stop());
  }
}

TEST_F(SerialLinkTest, EveryRateOfTheFormOpensAndStopBitsTheSystemLacksAreRefused) {
  for (int rate : {110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200}) {
    SCOPED_TRACE(rate);
    SerialClient link;
    link.SetConfig({name_, rate, 8, 1, "None"});
    EXPECT_TRUE(link.Start());
    EXPECT_TRUE(link.Stop());
  }
  SerialClient link;
  link.SetConfig({name_, 9600, 8, 1.5f, "None"});
  log_.Clear();
  EXPECT_EQ(link.Start(), platform::SupportsOnePointFiveStopBits());
  if (!platform::SupportsOnePointFiveStopBits()) {
    EXPECT_TRUE(log_.Contains(applog::Category::kError, "1.5 stop bits are not available on this system"));
  }
}

TEST_F(SerialLinkTest, ALineIsHeldByOneOwnerAtATime) {
  StartLink();
  SerialClient second;
  second.SetConfig({name_, 9600, 8, 1, "None"});
  log_.Clear();
  EXPECT_FALSE(second.Start());
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "the line is held by another program"));
  EXPECT_TRUE(log_.Contains(name_));
  // Once the owner lets go, the line opens.
  EXPECT_TRUE(link_.Stop());
  EXPECT_TRUE(second.Reset());
  EXPECT_TRUE(second.Stop());
}

// Answers counted off in order, each to the oldest message that owes one: an
// ACK or NAK byte is one answer, as the CMS gives them.
class SerialAnswerOrderTest : public SerialLinkTest {
 protected:
  void SetUp() override {
    SerialLinkTest::SetUp();
    link_.SetAnswerFraming([](std::string_view received) -> size_t {
      const size_t end = received.find_first_of(std::string_view("\x06\x15", 2));
      return end == std::string_view::npos ? 0 : end + 1;
    });
    StartLink("None", 1, 1);
  }
  // The CMS answers `answer` `delayMs` after it read `count` messages.
  std::thread CmsAnswersAfter(int count, int delayMs, std::string answer) {
    return std::thread([this, count, delayMs, answer] {
      std::string seen;
      for (int i = 0; i < 50 && std::count(seen.begin(), seen.end(), '\x14') < count; ++i) seen += CmsRead();
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      CmsWrite(answer);
    });
  }
  static constexpr const char* kAck = "\x06";
  static constexpr const char* kNak = "\x15";
};

TEST_F(SerialAnswerOrderTest, AnAnswerToAnUnreadHeartbeatNeverAnswersTheAlarmAfterIt) {
  // The heartbeat is written without waiting; the CMS answers it 300 ms
  // later, and stays silent to the alarm written right after it.
  std::thread cms = CmsAnswersAfter(1, 300, kAck);
  ASSERT_EQ(link_.SendNotWaitAck("HB\x14", NewMessageId()), LinkResult::kAnswer);
  Exchange ex = link_.SendRecvAckWithTimout("ALARM\x14", buffer_, 1, NewMessageId());
  cms.join();
  EXPECT_EQ(ex.code, LinkResult::kNoAnswer);
}

TEST_F(SerialAnswerOrderTest, AHeartbeatNobodyAnswersDelaysTheAlarmByAtMostASecond) {
  ASSERT_EQ(link_.SendNotWaitAck("HB\x14", NewMessageId()), LinkResult::kAnswer);
  std::thread cms = CmsAnswersAfter(2, 0, kAck);  // answers the alarm at once
  const auto start = std::chrono::steady_clock::now();
  Exchange ex = link_.SendRecvAckWithTimout("ALARM\x14", buffer_, 1, NewMessageId());
  const auto took = std::chrono::steady_clock::now() - start;
  cms.join();
  ASSERT_EQ(ex.code, LinkResult::kAnswer);
  EXPECT_EQ(std::string(buffer_.data(), ex.bytes), kAck);
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST_F(SerialAnswerOrderTest, ALateAnswerFallsToItsMessageNotToTheNext) {
  // The heartbeat's read times out; its answer (ACK) comes during the
  // alarm's, then the alarm's own (NAK): the alarm gets the NAK.
  const MessageId hb = NewMessageId();
  std::thread late = CmsAnswersAfter(1, 1300, kAck);
  EXPECT_EQ(link_.SendRecvAckWithTimout("HB\x14", buffer_, 1, hb).code, LinkResult::kNoAnswer);
  std::thread own = CmsAnswersAfter(1, 600, kNak);
  Exchange ex = link_.SendRecvAckWithTimout("ALARM\x14", buffer_, 1, NewMessageId());
  late.join();
  own.join();
  ASSERT_EQ(ex.code, LinkResult::kAnswer);
  EXPECT_EQ(std::string(buffer_.data(), ex.bytes), kNak);
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "serial dropped an answer of 1 bytes owed to an earlier message"));
}

TEST_F(SerialAnswerOrderTest, AnAnswerToAnEarlierCopyAnswersTheResend) {
  const MessageId alarm = NewMessageId();
  std::thread late = CmsAnswersAfter(1, 1300, kAck);
  EXPECT_EQ(link_.SendRecvAckWithTimout("ALARM\x14", buffer_, 1, alarm).code, LinkResult::kNoAnswer);
  Exchange ex = link_.SendRecvAckWithTimout("ALARM\x14", buffer_, 1, alarm);
  late.join();
  ASSERT_EQ(ex.code, LinkResult::kAnswer);
  EXPECT_EQ(std::string(buffer_.data(), ex.bytes), kAck);
  EXPECT_EQ(CmsRead(), "ALARM\x14") << "the resend was not written";
}

TEST(SerialOpenPlan, ReadLimitDefaultsToTenSeconds) {
  struct Case {
    int serialTimeout;
    int want;
  };
  for (const Case& c : {Case{0, 10}, Case{-5, 10}, Case{1, 1}, Case{30, 30}}) {
    SCOPED_TRACE(c.serialTimeout);
    EXPECT_EQ(MakeSerialOpenPlan({}, c.serialTimeout).readTimeoutSeconds, c.want);
    SerialClient link;
    link.InitSerialTimeout(c.serialTimeout);
    EXPECT_EQ(link.ReadTimeoutSeconds(), c.want);
  }
}

TEST_F(SerialLinkTest, StartRefusals) {
  struct Case {
    const char* name;
    const char* port;
    const char* logged;
  };
  const Case cases[] = {
      {"no port name", "", "invaild Config:{ 9600 8 1 None}"},
      {"no such device", "/dev/ttyNOPE", "serial Open fail, err:open /dev/ttyNOPE:"},
      {"not a terminal", "/dev/null", "serial Open fail, err:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SerialClient link;
    link.SetConfig({c.port, 9600, 8, 1, "None"});
    log_.Clear();
    EXPECT_FALSE(link.Start());
    EXPECT_TRUE(log_.Contains(applog::Category::kError, c.logged));
    EXPECT_FALSE(link.IsConnected());
  }
}

TEST_F(SerialLinkTest, StopTwiceAndSendAfterStop) {
  StartLink();
  EXPECT_FALSE(link_.Start());
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "plugin aleady working, state:2"));
  EXPECT_TRUE(link_.Stop());
  EXPECT_FALSE(link_.Stop());
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "plugin aleady stoped"));
  EXPECT_EQ(link_.SendRecvAckWithTimout("MSG", buffer_, 1).code, LinkResult::kStopped);
  EXPECT_EQ(link_.SendNotWaitAck("MSG"), LinkResult::kStopped);
}

// An alarm's recovery that resets the line after the plugin stopped it (or
// while the stop waited for the exchange) must not open the port again.
TEST_F(SerialLinkTest, AResetAfterStopLeavesThePortClosedUntilTheNextStart) {
  StartLink();
  ASSERT_TRUE(link_.Stop());
  EXPECT_FALSE(link_.Reset());
  (void)link_.NotifyConAbnormal();  // the recovery of an exchange that failed
  EXPECT_EQ(link_.GetState(), SerialClient::kStateStopped);
  EXPECT_FALSE(link_.IsConnected());
  EXPECT_EQ(link_.SendRecvAckWithTimout("MSG", buffer_, 1).code, LinkResult::kStopped);
  // The line is free: another owner can open it.
  SerialClient other;
  other.SetConfig({name_, 9600, 8, 1, "None"});
  ASSERT_TRUE(other.Start());
  ASSERT_TRUE(other.Stop());
  // A start clears the stop: resets reopen again.
  ASSERT_TRUE(link_.Start());
  EXPECT_TRUE(link_.Reset());
  EXPECT_TRUE(link_.IsConnected());
  EXPECT_TRUE(link_.Stop());
}

TEST_F(SerialLinkTest, RemovedPortFailsTheExchangeAndAFailedResetAnswersTwo) {
  StartLink();
  cms_ = platform::UniqueFd();  // the cable goes away
  slave_ = platform::UniqueFd();
  Exchange ex = link_.SendRecvAckWithTimout("MSG", buffer_, 1);
  EXPECT_TRUE(ex.code == LinkResult::kWriteFailed || ex.code == LinkResult::kPartialRead)
      << static_cast<int>(ex.code);
  EXPECT_FALSE(link_.Reset());
  EXPECT_EQ(link_.GetState(), SerialClient::kStateResetting);
  EXPECT_EQ(link_.SendRecvAckWithTimout("MSG", buffer_, 1).code, LinkResult::kNotConnected);
  EXPECT_EQ(link_.SendNotWaitAck("MSG"), LinkResult::kNotConnected);
  EXPECT_TRUE(link_.Stop());
}


TEST(SerialPortNames, MachineListIsSortedAndHasNoVirtualTerminals) {
  std::string err;
  std::vector<std::string> ports = GetSerialPorts(&err);
  EXPECT_TRUE(err.empty()) << err;
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
  for (const auto& p : ports) {
    EXPECT_EQ(p.rfind("/dev/tty", 0), 0u) << p;
    EXPECT_NE(p, "/dev/tty0");
  }
}

}  // namespace
}  // namespace cmslink
