/*
 * Tests the server end of the CMS link on a port the system picks, dialling in as the CMS through
 * platform sockets and checking port state, exchanges and log records. A CMS counts as held once
 * the server reports kPortConnected, and only then do exchanges begin. ExchangeWithAnswer plays
 * the CMS on an async task that reads the message and writes an answer while the test thread
 * blocks in SendRecvAckWithTimout, then waits for that task. The tests cover refusing a second
 * CMS, late answers, hang-ups, stalled writes, and Stop and restart on the same port. Free
 * functions cover the port-in-use checks and the parsing of socket tables.
 */
#include "link/tcp_server.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "common/applog.h"
#include "link/scripted_receiver.h"
#include "platform/listening_port.h"
#include "platform/socket.h"

namespace cmslink {
namespace {

using namespace std::chrono_literals;

// Polls done every millisecond until it holds or five seconds have passed. It returns false only
// on the deadline. The server takes and drops connections on its own, so a state change shows up
// some time after the socket call that caused it.
bool WaitFor(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The server listening on a port the system picks, and CMS connections to it.
class TcpServerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetConfig({"192.0.2.1", 0});
    ASSERT_TRUE(server_.Start());
    // Asserting in SetUp stops the test before any CMS dials a server that is not listening.
    ASSERT_EQ(server_.GetPortState(), TCPServer::kPortListening);
  }

  platform::UniqueFd ConnectCms() {
    std::string err;
    // The dial gives up after two seconds; err carries the reason printed when fd comes back
    // empty.
    platform::UniqueFd fd = platform::DialTcp("127.0.0.1", server_.ListeningPort(), 2, &err);
    // EXPECT rather than ASSERT, since gtest's ASSERT only works in functions returning void; a
    // failed dial returns an empty fd and the test goes on to fail later.
    EXPECT_TRUE(fd) << err;
    return fd;
  }

  platform::UniqueFd ConnectHeldCms() {
    platform::UniqueFd fd = ConnectCms();
    // The dial returns once the kernel has accepted, but the server marks kPortConnected only
    // after it has taken the connection itself, so exchanges must wait for that.
    EXPECT_TRUE(WaitFor([&] { return server_.GetPortState() == TCPServer::kPortConnected; }));
    return fd;
  }

  // One exchange of "MSG" whose CMS end reads the message (kept in
  // cmsRead_) and then answers.
  Exchange ExchangeWithAnswer(int cmsFd, const std::string& answer, std::string_view message = "MSG") {
    // The CMS end runs on its own thread so it can read while SendRecvAckWithTimout blocks this
    // one.
    auto cms = std::async(std::launch::async, [this, cmsFd, answer] {
      std::array<char, 64> got{};
      std::string err;
      // If the timeout cannot be set, or the read brings nothing within two seconds, the task
      // gives no answer and leaves cmsRead_ empty.
      if (!platform::SetReadTimeout(cmsFd, 2, &err)) return;
      size_t n = platform::ReadOnce(cmsFd, got, &err);
      if (n == 0) return;
      // Only the n bytes actually read are kept, not the whole 64-byte array.
      cmsRead_.assign(got.data(), n);
      (void)platform::WriteAll(cmsFd, answer, &err);
    });
    // The two-second answer limit matches the CMS end's read limit.
    Exchange ex = server_.SendRecvAckWithTimout(message, buffer_, 2);
    // Waiting here means cmsRead_ is written before the caller checks it, and the task is done
    // with cmsFd before the caller can close it.
    cms.wait();
    return ex;
  }

  // Declared before server_, so it is built before the server and destroyed after it, and it sees
  // everything the server logs.
  applog::Capture log_;
  std::string cmsRead_;
  TCPServer server_;
  // Receives the answer bytes; only the first ex.bytes of them are valid.
  std::array<char, 64> buffer_{};
};

TEST_F(TcpServerLinkTest, HeldCmsConnectionCarriesExchanges) {
  platform::UniqueFd cms = ConnectHeldCms();
  // The server's remote address for the CMS is the CMS socket's own local address.
  EXPECT_EQ(server_.GetRemoteConAddr(), platform::LocalAddressText(cms.Get()));
  Exchange ex = ExchangeWithAnswer(cms.Get(), "ACK");
  EXPECT_EQ(ex.code, LinkResult::kAnswer);
  EXPECT_EQ(std::string(buffer_.data(), ex.bytes), "ACK");
  EXPECT_EQ(cmsRead_, "MSG");
}

TEST_F(TcpServerLinkTest, ALateAnswerCountsForAResendAndNeverForAnotherMessage) {
  for (bool sameAgain : {true, false}) {
    SCOPED_TRACE(sameAgain ? "the same message again" : "another message");
    platform::UniqueFd cms = ConnectHeldCms();
    const MessageId first = NewMessageId();
    // The one-second limit runs out because the CMS has not answered yet; first is kept so the
    // same message can be sent again under it.
    EXPECT_EQ(server_.SendRecvAckWithTimout("ONE", buffer_, 1, first).code, LinkResult::kNoAnswer);
    std::string err;
    std::array<char, 16> got{};
    ASSERT_TRUE(platform::SetReadTimeout(cms.Get(), 2, &err));
    // The CMS did get the three bytes of "ONE" even though no answer came in time.
    ASSERT_EQ(platform::ReadOnce(cms.Get(), got, &err), 3u);
    ASSERT_TRUE(platform::WriteAll(cms.Get(), std::string_view("ACK"), &err));  // too late for it
    if (sameAgain) {
      // The resend goes out at its time, and the answer to either copy counts.
      Exchange ex = server_.SendRecvAckWithTimout("ONE", buffer_, 2, first);
      ASSERT_EQ(ex.code, LinkResult::kAnswer);
      EXPECT_EQ(std::string(buffer_.data(), ex.bytes), "ACK");
      // A second copy of "ONE" is readable at the CMS, so the resend was written even though the
      // late ACK was already waiting.
      EXPECT_EQ(platform::ReadOnce(cms.Get(), got, &err), 3u) << "the resend was not written";
      // Drops the held connection, so the next round of the loop can hold a new one.
      server_.ResetCons();
    } else {
      // Whatever comes on this connection may answer "ONE": the CMS is
      // dropped, nothing is written, and it can dial in again at once.
      log_.Clear();
      // A new id while the late ACK is unread: the server refuses the send rather than take that
      // ACK as the answer to "TWO".
      EXPECT_EQ(server_.SendRecvAckWithTimout("TWO", buffer_, 2, NewMessageId()).code,
                LinkResult::kNotConnected);
      EXPECT_TRUE(log_.Contains(applog::Category::kError,
                                "TCPCon owes an answer to an earlier message, drop remote con:"));
      // Dropping the CMS puts the port back to listening without a Stop.
      EXPECT_EQ(server_.GetPortState(), TCPServer::kPortListening);
      // Zero bytes with an error other than the timeout means the server closed the connection
      // instead of leaving it idle.
      EXPECT_EQ(platform::ReadOnce(cms.Get(), got, &err), 0u);
      EXPECT_NE(err, "i/o timeout") << "the connection was not closed";
      platform::UniqueFd again = ConnectHeldCms();
      // The redialled connection answers "TWO" with "FRESH", so nothing from the old connection is
      // read as its answer.
      Exchange ex = ExchangeWithAnswer(again.Get(), "FRESH", "TWO");
      ASSERT_EQ(ex.code, LinkResult::kAnswer);
      EXPECT_EQ(std::string(buffer_.data(), ex.bytes), "FRESH");
      server_.ResetCons();
    }
  }
}

TEST_F(TcpServerLinkTest, SecondCmsIsRefusedUntilResetCons) {
  platform::UniqueFd first = ConnectHeldCms();
  // The dial itself succeeds; it is the server that closes the connection, since it already holds
  // one.
  platform::UniqueFd second = ConnectCms();
  std::array<char, 8> got{};
  std::string err;
  ASSERT_TRUE(platform::SetReadTimeout(second.Get(), 2, &err));
  // With a two-second limit, an immediate EOF rather than a timeout shows the close came from the
  // server.
  EXPECT_EQ(platform::ReadOnce(second.Get(), got, &err), 0u);
  EXPECT_EQ(err, "EOF");  // closed at once by the server
  EXPECT_TRUE(log_.Contains(applog::Category::kError,
                            "map has con, rst remote con:" +
                                platform::LocalAddressText(second.Get())));
  // The first CMS is still the one held.
  EXPECT_EQ(server_.GetRemoteConAddr(), platform::LocalAddressText(first.Get()));

  // Frees the single slot so a new CMS can be held.
  server_.ResetCons();
  EXPECT_EQ(server_.GetPortState(), TCPServer::kPortListening);
  platform::UniqueFd third = ConnectHeldCms();
  EXPECT_EQ(ExchangeWithAnswer(third.Get(), "ACK").code, LinkResult::kAnswer);
}

TEST_F(TcpServerLinkTest, SendWithoutCmsOrWhenStopped) {
  // With no CMS connected the send fails at once, without waiting out its one-second limit.
  EXPECT_EQ(server_.SendRecvAckWithTimout("MSG", buffer_, 1).code, LinkResult::kNotConnected);
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "plugin send fail, ConnectionsMap is NULL"));
  EXPECT_TRUE(server_.Stop());
  // After Stop the same call reports kStopped instead of kNotConnected.
  EXPECT_EQ(server_.SendRecvAckWithTimout("MSG", buffer_, 1).code, LinkResult::kStopped);
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "plugin send fail, con state:1"));
}

TEST_F(TcpServerLinkTest, CmsThatClosesIsDroppedAtOnceAndItsRedialServed) {
  // The CMS hangs up between exchanges, after a late answer too: the server
  // notices without an exchange, drops it and serves the CMS's next dial.
  for (bool withLateBytes : {false, true}) {
    SCOPED_TRACE(withLateBytes ? "after a late answer" : "idle");
#ifdef _WIN32
    // select() cannot tell a close behind unread bytes without reading them:
    // there such a CMS is dropped at the next exchange instead.
    if (withLateBytes) continue;
#endif
    {
      // The scope ends the UniqueFd, which closes the CMS end without any exchange taking place.
      platform::UniqueFd cms = ConnectHeldCms();
      if (withLateBytes) {
        std::string err;
        // These bytes sit unread at the server when the close arrives.
        ASSERT_TRUE(platform::WriteAll(cms.Get(), std::string_view("ACK"), &err));
      }
    }  // the CMS hangs up
    // No call is made on the server, so it notices the close by itself.
    EXPECT_TRUE(WaitFor([&] { return server_.GetPortState() == TCPServer::kPortListening; }));
    EXPECT_TRUE(log_.Contains(applog::Category::kError, "TCPCon closed by the CMS, drop remote con:"));
    platform::UniqueFd cms = ConnectHeldCms();
    EXPECT_EQ(ExchangeWithAnswer(cms.Get(), "ACK").code, LinkResult::kAnswer);
    server_.ResetCons();
  }
}

TEST_F(TcpServerLinkTest, SilentCmsGivesNoAnswer) {
  platform::UniqueFd cms = ConnectHeldCms();
  EXPECT_EQ(server_.SendRecvAckWithTimout("MSG", buffer_, 1).code, LinkResult::kNoAnswer);
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "TCPCon read timout, len:0, err:"));
}

TEST_F(TcpServerLinkTest, CmsThatNeverReadsFailsTheWriteAndIsDropped) {
  platform::UniqueFd cms = ConnectHeldCms();
  // 32 MiB is more than the socket buffers hold, so with a CMS that never reads the write has to
  // stall.
  const std::string big(32 * 1024 * 1024, 'x');
  auto result = std::async(std::launch::async, [&] {
    return server_.SendRecvAckWithTimout(big, buffer_, 1);
  });
  // Guard for a write that never returns: closing the CMS end ends it. Without that, the future's
  // destructor would wait on the blocked task forever.
  if (result.wait_for(5s) != std::future_status::ready) {
    cms = platform::UniqueFd();  // ends the blocked write
    FAIL() << "the write blocked past its time limit";
  }
  // The stall ends with kWriteFailed rather than kNoAnswer, because the message never went out
  // whole.
  EXPECT_EQ(result.get().code, LinkResult::kWriteFailed);
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "TCPCon send fail, write err:i/o timeout"));
  // Part of the message went out: the connection is dropped, and the CMS can
  // dial in again.
  EXPECT_EQ(server_.GetPortState(), TCPServer::kPortListening);
  platform::UniqueFd again = ConnectHeldCms();
  EXPECT_EQ(ExchangeWithAnswer(again.Get(), "ACK").code, LinkResult::kAnswer);
}

TEST_F(TcpServerLinkTest, StopEndsTheAcceptTaskAndClosesTheHeldConnection) {
  platform::UniqueFd cms = ConnectHeldCms();
  const int port = server_.ListeningPort();
  // Start on a server that is already running fails and leaves it running.
  EXPECT_FALSE(server_.Start());
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "TCPServer aleady working, state:2"));
  EXPECT_TRUE(server_.Stop());
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "stop accpet"));
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "stop server over"));
  EXPECT_EQ(server_.GetPortState(), TCPServer::kPortClosed);
  std::array<char, 8> got{};
  std::string err;
  ASSERT_TRUE(platform::SetReadTimeout(cms.Get(), 2, &err));
  // The held connection was closed by Stop: the read returns zero bytes.
  EXPECT_EQ(platform::ReadOnce(cms.Get(), got, &err), 0u);
  // The listening port is closed as well, so a one-second dial fails.
  EXPECT_FALSE(platform::DialTcp("127.0.0.1", port, 1, &err));  // no longer listening
  // A second Stop fails and only logs.
  EXPECT_FALSE(server_.Stop());
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "TCPServer aleady stoped"));
}

TEST_F(TcpServerLinkTest, RestartsOnTheSamePortRightAfterDroppingACms) {
  // The server closes the CMS connection itself, which leaves that connection
  // waiting out its close on the listening port; that must not keep the port
  // from being listened on again, nor make the port check call it taken.
  platform::UniqueFd cms = ConnectHeldCms();
  ASSERT_EQ(ExchangeWithAnswer(cms.Get(), "ACK").code, LinkResult::kAnswer);
  const int port = server_.ListeningPort();
  EXPECT_TRUE(server_.Stop());
  std::array<char, 8> got{};
  std::string err;
  ASSERT_TRUE(platform::SetReadTimeout(cms.Get(), 2, &err));
  // Zero bytes here means the server closed its end first.
  ASSERT_EQ(platform::ReadOnce(cms.Get(), got, &err), 0u);  // closed by the server
  // Closes the CMS end too, completing the close that the comment above describes.
  cms = platform::UniqueFd();

  // The connection still closing on this port does not make IsPortUsed report it as taken.
  EXPECT_FALSE(IsPortUsed(port));
  // An empty address on the same port; the start record in the next test shows an empty address
  // listening on 0.0.0.0.
  server_.SetConfig({"", port});
  ASSERT_TRUE(server_.Start());
  EXPECT_EQ(server_.GetPortState(), TCPServer::kPortListening);
  platform::UniqueFd again = ConnectHeldCms();
  EXPECT_EQ(ExchangeWithAnswer(again.Get(), "ACK").code, LinkResult::kAnswer);
}

TEST(TcpServerPort, PortHeldByAnotherListenerFailsStart) {
  applog::Capture log;
  // Holds a listener on Port() for the whole test.
  linktest::ScriptedReceiver other;
  TCPServer server;
  server.SetConfig({"", other.Port()});
  EXPECT_FALSE(server.Start());
  EXPECT_TRUE(log.Contains(applog::Category::kError,
                           "start listen 0.0.0.0:" + std::to_string(other.Port()) + " fail, in use"));
  // A failed Start leaves the server in kStateWorking with its port closed, so Stop still
  // succeeds.
  EXPECT_EQ(server.GetState(), TCPServer::kStateWorking);
  EXPECT_EQ(server.GetPortState(), TCPServer::kPortClosed);
  EXPECT_TRUE(server.Stop());
}

TEST(TcpServerPort, IsPortUsedSeesListenersAndFreePorts) {
  applog::Capture log;
  linktest::ScriptedReceiver other;
  // The listener held by other is found by the first check.
  EXPECT_TRUE(IsPortUsed(other.Port()));
  EXPECT_TRUE(log.Contains(applog::Category::kSlow, "port used:"));
  for (const auto& r : log.Records()) {
    // Each record stays on one line: no CR or LF from the check's output gets through.
    EXPECT_EQ(r.text.find_first_of("\r\n"), std::string::npos) << r.text;
  }
  // The bind test alone also sees the listener.
  EXPECT_TRUE(netCheckPortUsed(other.Port()));
  EXPECT_TRUE(log.Contains(applog::Category::kError,
                           "check port used 127.0.0.1:" + std::to_string(other.Port())));
  log.Clear();
  const int freePort = linktest::UnusedPort();
  // For a free port the first check finds nothing and falls back to the network check, as the two
  // records below show.
  EXPECT_FALSE(IsPortUsed(freePort));
  EXPECT_TRUE(log.Contains(applog::Category::kSlow, "not find, cmd err:"));
  EXPECT_TRUE(log.Contains(applog::Category::kSlow,
                           "CheckPortUsed by net, port:" + std::to_string(freePort)));
}

TEST(ListeningLines, MatchesExactPortInListenStateOnly) {
  // Port 2024 is 07E8, 20240 is 4F10.
  const char* table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:4F10 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1\n"
      "   1: 0100007F:07E8 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 2\n"
      "   2: 0100007F:9C40 0100007F:07E8 01 00000000:00000000 00:00000000 00000000  1000        0 3\n"
      "   3: 0100007F:007E 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4\n";
  // Row 1 has 07E8 as its local port but state 01, and row 2 has it only as its remote port, so
  // neither counts for 2024.
  EXPECT_TRUE(platform::FindListeningLines(table, 2024).empty());
  // 4F10 appears only in row 0, in its local address with state 0A, so exactly one line comes
  // back.
  EXPECT_EQ(platform::FindListeningLines(table, 20240).size(), 1u);

  const char* table6 =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000000000000:07E8 00000000000000000000000000000000:0000 0A 0\n";
  auto lines = platform::FindListeningLines(table6, 2024);
  ASSERT_EQ(lines.size(), 1u);
  // The returned line starts at the slot number, with the leading spaces gone.
  EXPECT_EQ(lines[0].substr(0, 3), "0: ");
  // 202 matches nothing, so a port matches only in full.
  EXPECT_TRUE(platform::FindListeningLines(table6, 202).empty());
}

}  // namespace
}  // namespace cmslink
