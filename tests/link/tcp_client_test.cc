#include "link/tcp_client.h"

#include <gtest/gtest.h>


#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

TEST_F(TcpClientLinkTest, SilentReceiverKeepsTheConnectionOnlyForResendsOfTheSameMessage) {
  // After a silent exchange the connection may still bring its answer: a
  // resend of the same message may take it, any other message goes out on a
  // new connection, where no answer to the first can come.
  struct Case {
    const char* name;
    MessageId first, next;
    int connections;
  };
  const MessageId run = NewMessageId();
  const Case cases[] = {
      {"the same message again", run, run, 1},
      {"another message", run, NewMessageId(), 2},
      {"messages that are nobody's resend", kOwnMessage, kOwnMessage, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReceiver rx;
    rx.SetMode(Mode::kSilent);
    TCPClient client;
    client.SetConfig({"127.0.0.1", rx.Port(), 0});
    ASSERT_TRUE(client.Start());
    log_.Clear();
    Exchange ex = client.SendRecvDataWithTimout("MSG1", buffer_, 1, c.first);
    EXPECT_EQ(ex.code, LinkResult::kNoAnswer);
    EXPECT_EQ(ex.bytes, 0u);
    EXPECT_TRUE(log_.Contains(applog::Category::kError, "plugin read timout, len:0, err:"));
    rx.SetMode(Mode::kAnswer, "ACK");
    ex = client.SendRecvDataWithTimout("MSG2", buffer_, 2, c.next);
    EXPECT_EQ(ex.code, LinkResult::kAnswer);
    EXPECT_EQ(rx.Accepted(), c.connections);
    EXPECT_TRUE(rx.WaitForMessages(2));
    if (c.connections == 2) {
      EXPECT_TRUE(log_.Contains(applog::Category::kError,
                                "plugin replaces its connection, an answer to an earlier message is still owed"));
    }
  }
}

TEST_F(TcpClientLinkTest, PeerClosingWithoutAnswerIsNoAnswerAndTheNextExchangeDialsAgain) {
  for (int type : {0, 1}) {
    SCOPED_TRACE(type);
    ScriptedReceiver rx;
    TCPClient client;
    client.SetConfig({"127.0.0.1", rx.Port(), type});
    ASSERT_TRUE(client.Start());
    rx.SetMode(Mode::kCloseWithoutAnswer);
    Exchange ex = client.SendRecvDataWithTimout("MSG", buffer_, 1);
    EXPECT_EQ(ex.code, LinkResult::kNoAnswer);
    EXPECT_EQ(ex.bytes, 0u);
    // The link recovers by itself: nothing more can come on the closed
    // connection, so the next message goes out on a new one.
    rx.SetMode(Mode::kAnswer, "ACK");
    EXPECT_EQ(client.SendRecvDataWithTimout("MSG", buffer_, 1).code, LinkResult::kAnswer);
    if (type == 0) {
      // The new connection waits for an answer no longer than the closed
      // one did, although the time limit is the same (without a limit of
      // its own this exchange would wait forever).
      rx.SetMode(Mode::kSilent);
      EXPECT_EQ(client.SendRecvDataWithTimout("MSG", buffer_, 1).code, LinkResult::kNoAnswer);
    }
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

TEST_F(TcpClientLinkTest, ALateAnswerCountsOnlyForItsOwnMessage) {
  // The receiver holds its answer to the first message until the next one
  // has arrived, then answers both (the message's first byte, then ACK).
  struct Case {
    const char* name;
    bool sameMessage;      // the next exchange carries the first's id
    std::string second;    // its bytes
    std::string answer;    // what its exchange gets
    int connections;
  };
  const Case cases[] = {
      // A resend: the CMS had the first copy, and its answer answers both.
      {"the same message again", true, "1st", "1ACK", 1},
      // Another message, even of the same bytes, goes on a new connection
      // and gets its own answer there.
      {"another message", false, "2nd", "2ACK", 2},
      {"another message of the same bytes", false, "1st", "1ACK", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReceiver rx;
    rx.SetMode(Mode::kTagged, "ACK");
    TCPClient client;
    client.SetConfig({"127.0.0.1", rx.Port(), 0});
    ASSERT_TRUE(client.Start());
    const MessageId first = NewMessageId();
    const MessageId next = c.sameMessage ? first : NewMessageId();
    rx.HoldAnswers();
    EXPECT_EQ(client.SendRecvDataWithTimout("1st", buffer_, 1, first).code, LinkResult::kNoAnswer);
    auto later = std::async(std::launch::async,
                            [&] { return client.SendRecvDataWithTimout(c.second, buffer_, 2, next); });
    // On a new connection the receiver reads the next message at once; on
    // the same one, only once it has answered the first.
    if (!c.sameMessage) {
      ASSERT_TRUE(rx.WaitForMessages(2));
    }
    rx.Release();
    Exchange ex = later.get();
    ASSERT_EQ(ex.code, LinkResult::kAnswer);
    EXPECT_EQ(Text(ex).substr(0, c.answer.size()), c.answer);
    EXPECT_TRUE(rx.WaitForMessages(2)) << "the next message was not written";
    EXPECT_EQ(rx.Accepted(), c.connections);
  }
}

TEST_F(TcpClientLinkTest, AnswerLargerThanTheBufferFillsItAndNoMore) {
  Configure(0);
  ASSERT_TRUE(client_.Start());
  // Larger than the buffer, small enough for the socket buffers: the
  // receiver's write never waits for a reader that has stopped.
  receiver_.SetMode(Mode::kAnswer, std::string(64 * 1024, 'x'));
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

TEST_F(TcpClientLinkTest, ReceiverThatNeverReadsFailsTheWriteAfterTheTimeLimit) {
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
  // The message was cut off part-way: the connection is closed, and the next
  // exchange goes out on a new one (and fails the same way while nobody reads).
  EXPECT_TRUE(client_.IsConnected());
  EXPECT_EQ(client_.SendRecvDataWithTimout(big, buffer_, 1).code, LinkResult::kWriteFailed);
}

TEST_F(TcpClientLinkTest, AWriteLongerThanTheTimeLimitGoesThroughToASlowReader) {
  // 24 MiB to a receiver that reads at most 4 MiB a second for the first
  // three seconds: the system buffers hold less than 5 MiB, so the write is
  // still going after T (2 s) while the peer keeps taking bytes. Then the
  // receiver reads at full speed, so that its answer does not wait for
  // buffered bytes; the exchange is answered, and the next message follows
  // whole on the same connection.
  const std::string big(24 * 1024 * 1024, 'm');
  receiver_.SetMessageSize(big.size());
  receiver_.SetReadRate(4 * 1024 * 1024);
  Configure(0);
  ASSERT_TRUE(client_.Start());
  auto exchange = std::async(std::launch::async, [&] { return client_.SendRecvDataWithTimout(big, buffer_, 2); });
  EXPECT_EQ(exchange.wait_for(std::chrono::seconds(3)), std::future_status::timeout) << "the reader was not slow";
  receiver_.SetReadRate(0);
  Exchange ex = exchange.get();
  ASSERT_EQ(ex.code, LinkResult::kAnswer);
  EXPECT_EQ(Text(ex), "ACK");
  receiver_.SetMessageSize(0);
  ex = client_.SendRecvDataWithTimout("NEXT", buffer_, 2);
  ASSERT_EQ(ex.code, LinkResult::kAnswer);
  const std::vector<std::string> got = receiver_.Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] == big) << "the large message arrived cut or mixed";
  EXPECT_EQ(got[1], "NEXT");
  EXPECT_EQ(receiver_.Accepted(), 1);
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
