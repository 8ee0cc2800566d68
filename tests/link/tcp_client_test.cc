#include "link/tcp_client.h"

#include <gtest/gtest.h>


#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "common/applog.h"
#include "link/scripted_receiver.h"
#include "types/config_records.h"

namespace cmslink {
namespace {

using linktest::ScriptedReceiver;
using Mode = ScriptedReceiver::Mode;

class TcpClientLinkTest : public ::testing::Test {
 protected:
  void Configure(int connectionType, int port = -1) {
    client_.SetConfig({"127.0.0.1", port < 0 ? receiver_.Port() : port, connectionType});
  }
  std::string Text(const Exchange& ex) const { return std::string(buffer_.data(), ex.bytes); }

  ScriptedReceiver receiver_;
  TCPClient client_;
  std::array<char, 64> buffer_{};
  applog::Capture log_;
};

TEST_F(TcpClientLinkTest, LongModeAnswersOverOnePersistentConnection) {
  Configure(0);
  ASSERT_TRUE(client_.Start());
  EXPECT_TRUE(client_.IsConnected());
  EXPECT_EQ(client_.GetState(), TCPClient::kStateWorking);
  EXPECT_EQ(client_.GetCurrentConLocalIP(), "127.0.0.1");
  for (int i = 0; i < 3; ++i) {
    Exchange ex = client_.SendRecvDataWithTimout("HELLO", buffer_, 2);
    ASSERT_EQ(ex.code, LinkResult::kAnswer);
    EXPECT_EQ(Text(ex), "ACK");
  }
  EXPECT_EQ(receiver_.Accepted(), 1);
  EXPECT_TRUE(client_.Stop());
}

TEST_F(TcpClientLinkTest, SilentReceiverGivesNoAnswerAndKeepsTheConnection) {
  Configure(0);
  ASSERT_TRUE(client_.Start());
  receiver_.SetMode(Mode::kSilent);
  Exchange ex = client_.SendRecvDataWithTimout("MSG1", buffer_, 1);
  EXPECT_EQ(ex.code, LinkResult::kNoAnswer);
  EXPECT_EQ(ex.bytes, 0u);
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "plugin read timout, len:0, err:"));
  // The persistent connection survives: the next exchange uses it.
  receiver_.SetMode(Mode::kAnswer, "ACK");
  ex = client_.SendRecvDataWithTimout("MSG2", buffer_, 2);
  EXPECT_EQ(ex.code, LinkResult::kAnswer);
  EXPECT_EQ(receiver_.Accepted(), 1);
  EXPECT_EQ(receiver_.OpenConnections(), 1);
}

TEST_F(TcpClientLinkTest, PeerClosingWithoutAnswerIsNoAnswerNotPartialRead) {
  for (int type : {0, 1}) {
    SCOPED_TRACE(type);
    TCPClient client;
    client.SetConfig({"127.0.0.1", receiver_.Port(), type});
    ASSERT_TRUE(client.Start());
    receiver_.SetMode(Mode::kCloseWithoutAnswer);
    Exchange ex = client.SendRecvDataWithTimout("MSG", buffer_, 2);
    EXPECT_EQ(ex.code, LinkResult::kNoAnswer);
    EXPECT_EQ(ex.bytes, 0u);
  }
}

TEST_F(TcpClientLinkTest, ALateRestIsDroppedNotTakenForTheNextAnswer) {
  Configure(0);
  ASSERT_TRUE(client_.Start());
  receiver_.SetMode(Mode::kTwoPieces, "ACK123");
  Exchange ex = client_.SendRecvDataWithTimout("MSG1", buffer_, 2);
  ASSERT_EQ(ex.code, LinkResult::kAnswer);
  EXPECT_EQ(Text(ex), "ACK");
  receiver_.ReleaseSecondPiece();
  // The rest arrived after its exchange ended; the next message on the same
  // connection must get its own answer, or none.
  ex = client_.SendRecvDataWithTimout("MSG2", buffer_, 1);
  EXPECT_EQ(ex.code, LinkResult::kNoAnswer);
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "plugin dropped 3 late bytes before sending"));
  receiver_.SetMode(Mode::kAnswer, "FRESH");
  ex = client_.SendRecvDataWithTimout("MSG3", buffer_, 2);
  ASSERT_EQ(ex.code, LinkResult::kAnswer);
  EXPECT_EQ(Text(ex), "FRESH");
}

TEST_F(TcpClientLinkTest, AnAnswerOwedToATimedOutMessageComesFirst) {
  struct Case {
    const char* name;
    bool owing;
    std::string second;  // the next message
    std::string answer;  // what its exchange gets
    size_t cmsMessages;  // what the receiver read in all
  };
  const Case cases[] = {
      // Waited for and dropped; the next message gets its own answer.
      {"another message", true, "2nd", "2ACK", 2},
      // The same message again: the CMS has it, the late answer is its answer.
      {"the same message again", true, "1st", "1ACK", 1},
      // Owing off: the same message is written again at once.
      {"owing off", false, "1st", "1ACK", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    linktest::ScriptedReceiver rx;
    rx.SetMode(Mode::kTagged, "ACK");  // the message's first byte, then ACK
    TCPClient client;
    client.SetConfig({"127.0.0.1", rx.Port(), 0});
    client.SetLateAnswerOwing(c.owing);
    ASSERT_TRUE(client.Start());
    rx.HoldAnswers();
    EXPECT_EQ(client.SendRecvDataWithTimout("1st", buffer_, 1).code, LinkResult::kNoAnswer);
    auto next = std::async(std::launch::async, [&] { return client.SendRecvDataWithTimout(c.second, buffer_, 2); });
    ASSERT_TRUE(rx.WaitForMessages(1));
    rx.Release();
    Exchange ex = next.get();
    ASSERT_EQ(ex.code, LinkResult::kAnswer);
    // Without owing, both answers may come in the same read.
    EXPECT_EQ(c.owing ? Text(ex) : Text(ex).substr(0, c.answer.size()), c.answer);
    EXPECT_TRUE(rx.WaitForMessages(c.cmsMessages));
    EXPECT_EQ(rx.Messages().size(), c.cmsMessages);
  }
}

TEST_F(TcpClientLinkTest, AnswerLargerThanTheBufferFillsItAndNoMore) {
  Configure(0);
  ASSERT_TRUE(client_.Start());
  receiver_.SetMode(Mode::kAnswer, std::string(2 * 1024 * 1024, 'x'));
  Exchange ex = client_.SendRecvDataWithTimout("MSG", buffer_, 2);
  EXPECT_EQ(ex.code, LinkResult::kAnswer);
  EXPECT_EQ(ex.bytes, buffer_.size());
  EXPECT_TRUE(client_.Stop());
}

TEST_F(TcpClientLinkTest, RefusedReceiverFailsStartAndShortExchanges) {
  receiver_.Refuse();
  Configure(1);
  EXPECT_FALSE(client_.Start());
  EXPECT_EQ(client_.GetConnState(), TCPClient::kConnStartFailed);
  EXPECT_EQ(client_.GetState(), TCPClient::kStateNew);
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "plugin create net con fail, err:"));
  Exchange ex = client_.SendRecvDataWithTimout("MSG", buffer_, 1);
  EXPECT_EQ(ex.code, LinkResult::kNotOpened);
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "creat con err:"));
}

TEST_F(TcpClientLinkTest, DialFailuresAreReportedNotThrown) {
  struct Case {
    const char* name;
    const char* address;
    int port;
    const char* detail;
  };
  const Case cases[] = {
      {"nobody listening", "127.0.0.1", linktest::UnusedPort(), "connection refused"},
      {"port too large", "127.0.0.1", 70000, "invalid port"},
      {"negative port", "127.0.0.1", -1, "invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCPClient client;
    client.SetConfig({c.address, c.port, 0});
    log_.Clear();
    EXPECT_FALSE(client.Start());
    EXPECT_TRUE(log_.Contains(applog::Category::kError, "plugin create net con fail, err:"));
    EXPECT_TRUE(log_.Contains(c.detail));
    EXPECT_EQ(client.TestCon("MSG", buffer_, 1).code, LinkResult::kNotOpened);
  }
}

TEST_F(TcpClientLinkTest, ShortModeKeepsNothingOpen) {
  Configure(1);
  ASSERT_TRUE(client_.Start());
  EXPECT_TRUE(client_.IsConnected());
  for (int i = 0; i < 2; ++i) {
    Exchange ex = client_.SendRecvDataWithTimout("MSG", buffer_, 2);
    EXPECT_EQ(ex.code, LinkResult::kAnswer);
  }
  // One proof connection at start plus one per message.
  EXPECT_EQ(receiver_.Accepted(), 3);
  log_.Clear();
  EXPECT_TRUE(client_.Stop());
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "plugin con already closed"));
}

TEST_F(TcpClientLinkTest, StartAndStopTwiceAreRefused) {
  Configure(0);
  ASSERT_TRUE(client_.Start());
  EXPECT_FALSE(client_.Start());
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "plugin aleady working, state:2"));
  EXPECT_TRUE(client_.Stop());
  EXPECT_FALSE(client_.Stop());
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "plugin aleady stoped"));
  // A stopped link starts again.
  EXPECT_TRUE(client_.Start());
}

TEST_F(TcpClientLinkTest, SendAnswersByState) {
  struct Case {
    const char* name;
    int connectionType;
    int state;
    LinkResult want;
    const char* logged;
  };
  const Case cases[] = {
      {"stopped", 0, TCPClient::kStateStopped, LinkResult::kStopped, "plugin send fail, con state:1"},
      {"resetting", 1, TCPClient::kStateResetting, LinkResult::kNotConnected,
       "plugin send fail, con state:3"},
      {"never started, long", 0, TCPClient::kStateNew, LinkResult::kNotConnected, "con closed"},
      {"never started, short", 1, TCPClient::kStateNew, LinkResult::kAnswer, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCPClient client;
    client.SetConfig({"127.0.0.1", receiver_.Port(), c.connectionType});
    client.SetState(c.state);
    log_.Clear();
    EXPECT_EQ(client.SendRecvAckWithTimout("MSG", buffer_, 1), c.want);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log_.Contains(applog::Category::kError, c.logged));
    }
  }
}

TEST_F(TcpClientLinkTest, FailedResetStaysResettingUntilStop) {
  Configure(0);
  ASSERT_TRUE(client_.Start());
  client_.SetConfig({"127.0.0.1", linktest::UnusedPort(), 0});
  EXPECT_FALSE(client_.Reset());
  EXPECT_EQ(client_.GetState(), TCPClient::kStateResetting);
  EXPECT_FALSE(client_.IsConnected());
  EXPECT_EQ(client_.SendRecvAckWithTimout("MSG", buffer_, 1), LinkResult::kNotConnected);
  EXPECT_FALSE(client_.Start());  // refused in state 3
  EXPECT_TRUE(client_.Stop());
  client_.SetConfig({"127.0.0.1", receiver_.Port(), 0});
  EXPECT_TRUE(client_.Start());
}

TEST_F(TcpClientLinkTest, SecondAbnormalExchangeResetsTheConnection) {
  Configure(0);
  ASSERT_TRUE(client_.Start());
  EXPECT_TRUE(client_.AddAbnormalCount());
  EXPECT_EQ(client_.GetAbnormalCount(), 1);
  EXPECT_TRUE(client_.AddAbnormalCount());
  EXPECT_EQ(client_.GetAbnormalCount(), 0);
  EXPECT_TRUE(receiver_.WaitForAccepted(2));  // redialed
  EXPECT_EQ(client_.GetState(), TCPClient::kStateWorking);
}

TEST_F(TcpClientLinkTest, MarkTransportFailOnlyDropsConnectedFlag) {
  Configure(0);
  ASSERT_TRUE(client_.Start());
  EXPECT_TRUE(client_.MarkTransportFail());
  EXPECT_EQ(client_.GetConnState(), TCPClient::kConnTransportFail);
  EXPECT_FALSE(client_.IsConnected());
  EXPECT_EQ(client_.GetState(), TCPClient::kStateWorking);
}

TEST_F(TcpClientLinkTest, TestConUsesItsOwnConnectionWhateverTheState) {
  Configure(0);
  client_.SetState(TCPClient::kStateStopped);
  Exchange ex = client_.TestCon("HB", buffer_, 2);
  EXPECT_EQ(ex.code, LinkResult::kAnswer);
  EXPECT_EQ(receiver_.Accepted(), 1);
}

TEST_F(TcpClientLinkTest, ConcurrentSendsOnThePersistentConnectionNeverInterleave) {
  // Messages larger than a socket buffer take several writes each; the
  // receiver reads in message-sized units and records them.
  constexpr size_t kSize = 256 * 1024;
  receiver_.SetMessageSize(kSize);
  receiver_.SetMode(Mode::kTagged);
  Configure(0);
  ASSERT_TRUE(client_.Start());
  bool okA = true, okB = true;
  auto sender = [&](char letter, bool* ok) {
    std::string message(kSize, letter);
    std::array<char, 16> buf{};
    for (int i = 0; i < 8; ++i) {
      // Each sender gets the answer to its own message.
      Exchange ex = client_.SendRecvDataWithTimout(message, buf, 5);
      if (ex.code != LinkResult::kAnswer || buf[0] != letter) *ok = false;
    }
  };
  std::thread a(sender, 'A', &okA);
  std::thread b(sender, 'B', &okB);
  a.join();
  b.join();
  EXPECT_TRUE(okA);
  EXPECT_TRUE(okB);
  auto messages = receiver_.Messages();
  ASSERT_EQ(messages.size(), 16u);
  for (const auto& m : messages) {
    EXPECT_EQ(m.find_first_not_of(m[0]), std::string::npos) << "interleaved message";
  }
}

TEST_F(TcpClientLinkTest, ReceiverThatNeverReadsFailsTheWriteWithinTheTimeLimit) {
  // A listener that never accepts: the system completes the connections, but
  // nobody reads, so a message larger than the socket buffers cannot be sent.
  std::string err;
  platform::UniqueFd deaf = platform::ListenTcp("127.0.0.1", 0, &err);
  ASSERT_TRUE(deaf) << err;
  int small = 4096;
  ASSERT_TRUE(platform::SetReceiveBufferSize(deaf.Get(), small));
  const std::string big(32 * 1024 * 1024, 'x');
  Configure(0, platform::LocalPort(deaf.Get()));
  ASSERT_TRUE(client_.Start());
  auto result = std::async(std::launch::async, [&] {
    return client_.SendRecvDataWithTimout(big, buffer_, 1);
  });
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    deaf = platform::UniqueFd();  // resets the connection, so the write ends
    FAIL() << "the write blocked past its time limit";
  }
  EXPECT_EQ(result.get().code, LinkResult::kWriteFailed);
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "plugin send fail, write err:i/o timeout"));
  // The persistent connection stays and is free again: the next exchange gets
  // its own time limit (and fails the same way while nobody reads).
  EXPECT_TRUE(client_.IsConnected());
  EXPECT_EQ(client_.SendRecvDataWithTimout("MSG", buffer_, 1).code, LinkResult::kWriteFailed);
}

TEST(LocalIPFromAddress, KeepsBracketsForIPv6AndStripsThePort) {
  struct Case {
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"[fe80::1]:50000", "[fe80::1]"},
      {"[::1]:1", "[::1]"},
      {"10.0.0.5:50000", "10.0.0.5"},
      {"127.0.0.1:80", "127.0.0.1"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(LocalIPFromAddress(c.address), c.want);
  }
}

TEST(TCPClientCmsInfo, TypeComesFromTheStoredCmsConfig) {
  TCPClient client;
  EXPECT_EQ(client.GetType(), 0);
  types::CmsConfig cms;
  cms.ConnectionType = 1;
  client.Config(cms);
  cms.ConnectionType = 0;  // the link keeps its own copy
  EXPECT_EQ(client.GetType(), 1);
}

TEST(TCPClientConfigText, LogsSettingsInPlainForm) {
  applog::Capture log;
  TCPClient client;
  client.SetConfig({"cms.example", 7000, 1});
  EXPECT_TRUE(log.Contains(applog::Category::kSlow, "plugin TCPClientConfig:{cms.example 7000 1}"));
}

}  // namespace
}  // namespace cmslink
