// The endpoint under a flood of local connections that never send their
// header block: they wait in one poller without a thread each, a converter
// connection that sends its header at once is answered at once, a full
// house closes its oldest, and the 5-second deadline (on the fake clock)
// closes the silent ones. Over loopback TCP, so that it runs on both systems.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/applog.h"
#include "common/clock.h"
#include "platform/socket.h"
#include "rpc/buffered_reader.h"
#include "rpc/client.h"
#include "rpc/dispatcher.h"
#include "rpc/gob_decoder.h"
#include "rpc/gob_encoder.h"
#include "testing/process_figures.h"

namespace rilko {
namespace {

using testing_support::OpenDescriptors;
using testing_support::ResidentKiB;
using testing_support::ThreadCount;

// Not 127.0.0.1: tests elsewhere on the machine pick a free port there and
// dial it later, and one of them could land here.
const std::string kHost = "127.0.0.2";
const std::string kToken(64, 't');
const std::string kHeader = "Auth-Token: " + kToken + "\n\n";
constexpr int kSilent = 1000;
// The converter's handshake and one KeepAlive, while the flood waits.
constexpr auto kPromptReply = std::chrono::milliseconds(200);
constexpr auto kHeaderDeadline = std::chrono::milliseconds(5000);

// Sanitizer builds shadow memory and may start threads of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kMemoryBoundKiB = 512 * 1024;
constexpr int kRuntimeThreads = 2;
#else
constexpr long kMemoryBoundKiB = 32 * 1024;
constexpr int kRuntimeThreads = 0;
#endif

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// True when the far end closed `fd` within `timeoutMs` (nothing is ever
// written to these connections, so readable means closed).
bool ClosedByPeer(int fd, int timeoutMs) {
  if (platform::WaitReadable(fd, timeoutMs) <= 0) return false;
  char byte = 0;
  std::string error;
  const long got = platform::ReceiveNow(fd, std::span<char>(&byte, 1), &error);
  return got == 0 || got == -1;
}

class HandshakeFloodTest : public ::testing::Test {
 protected:
  void Start(int maxHeaderWaiting = DispatcherLimits{}.maxHeaderWaiting) {
    DispatcherLimits limits;
    limits.clock = &clock_;
    limits.maxHeaderWaiting = maxHeaderWaiting;
    dispatcher_ = std::make_unique<Dispatcher>(limits);
    dispatcher_->Register(
        "PluginObject",
        {{"KeepAlive", Method([](const std::string&) { return CallResult{}; }, MethodKind::kInline)}});
    std::string error;
    listener_ = platform::ListenTcp(kHost, 0, &error);
    ASSERT_TRUE(listener_) << error;
    port_ = platform::LocalPort(listener_.Get());
    // The accept loop of the server, in short.
    acceptor_ = std::thread([this] {
      while (!closing_) {
        std::string acceptError;
        platform::UniqueFd connection = platform::Accept(listener_.Get(), &acceptError);
        if (connection && !closing_) dispatcher_->Accept(connection.Release(), kToken);
      }
    });
  }

  ~HandshakeFloodTest() override {
    if (acceptor_.joinable()) {
      closing_ = true;
      platform::ShutdownListener(listener_.Get());
      // Windows keeps the blocked accept until a connection comes.
      std::string error;
      platform::UniqueFd wake = platform::DialTcp(kHost, port_, 1, &error);
      acceptor_.join();
    }
    // The poller stops before the peers hang up, which it would report.
    dispatcher_.reset();  // stops the poller, waits for the served connections
    silent_.clear();
  }

  // A connection that never says a word.
  void OpenSilent() {
    std::string error;
    platform::UniqueFd fd = platform::DialTcp(kHost, port_, 5, &error);
    ASSERT_TRUE(fd) << error;
    silent_.push_back(std::move(fd));
  }

  void OpenSilent(int count) {
    for (int i = 0; i < count; ++i) ASSERT_NO_FATAL_FAILURE(OpenSilent());
  }

  bool Waiting(int count) {
    return WaitUntil([&] { return dispatcher_->HeaderWaiting() == count; });
  }

  // Connects as the converter does (header at once), asks KeepAlive and
  // hangs up. How long it took up to the answer; a failure takes an hour.
  std::chrono::milliseconds Converse() {
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    std::unique_ptr<Client> client = Client::Connect("tcp", kHost + ":" + std::to_string(port_), kToken, &error);
    if (!client) {
      ADD_FAILURE() << error;
      return std::chrono::hours(1);
    }
    CallResult result = client->Call("PluginObject.KeepAlive", "");
    const auto took = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!result.error.empty()) {
      ADD_FAILURE() << result.error;
      return std::chrono::hours(1);
    }
    return took;
  }

  common::FakeClock clock_;
  std::unique_ptr<Dispatcher> dispatcher_;
  platform::UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> closing_{false};
  std::thread acceptor_;
  std::deque<platform::UniqueFd> silent_;
};

TEST_F(HandshakeFloodTest, AThousandSilentConnectionsCostNoThreadAndLeaveTheConverterItsAnswer) {
  // Both ends of every connection live in this process.
  ASSERT_GE(testing_support::RaiseDescriptorLimit(4 * kSilent), 2 * kSilent + 256);
  Start();
  // The idle level: the poller's thread and its wake-up socket pair, which
  // come with the first connection, and nothing else.
  const int idleThreads = ThreadCount() + 1;
  const int idleDescriptors = OpenDescriptors() + 2;
  const int slack = testing_support::FiguresSlack();
  ASSERT_LT(Converse(), std::chrono::seconds(10));
  ASSERT_TRUE(WaitUntil([&] { return dispatcher_->Connections() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= idleThreads + slack; })) << ThreadCount() - idleThreads;
  const long baseMemory = ResidentKiB();
  applog::Capture log;

  ASSERT_NO_FATAL_FAILURE(OpenSilent(kSilent));
  ASSERT_TRUE(Waiting(kSilent));
  EXPECT_LE(ThreadCount() - idleThreads, kRuntimeThreads + slack);
  EXPECT_LE(OpenDescriptors() - idleDescriptors, 2 * kSilent + 16);
  EXPECT_LT(ResidentKiB() - baseMemory, kMemoryBoundKiB);
  std::printf("%d silent: threads %+d, descriptors %+d, resident %+ld KiB\n", kSilent,
              ThreadCount() - idleThreads, OpenDescriptors() - idleDescriptors, ResidentKiB() - baseMemory);
  for (int i = 0; i < 3; ++i) {
    const auto took = Converse();
    std::printf("converter answered in %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_LT(took, kPromptReply);
  }
  // The converter's last connection leaves the count once the poller has
  // seen it close; every silent one is still waiting.
  EXPECT_TRUE(WaitUntil([&] { return dispatcher_->HeaderWaiting() == kSilent; })) << dispatcher_->HeaderWaiting();

  // Just before the deadline all still wait; at the deadline all are closed.
  clock_.Advance(kHeaderDeadline - std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the poller's turn
  EXPECT_EQ(dispatcher_->HeaderWaiting(), kSilent);
  EXPECT_FALSE(ClosedByPeer(silent_.back().Get(), 0));
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(Waiting(0));
  int closed = 0;
  for (const platform::UniqueFd& fd : silent_) closed += ClosedByPeer(fd.Get(), 5000) ? 1 : 0;
  EXPECT_EQ(closed, kSilent);
  EXPECT_EQ(log.Count("rpc: no header block within 5000 ms; connection closed"), kSilent);
  EXPECT_EQ(log.Count("the oldest is closed"), 0);

  // Back to the idle level once the peers have hung up too.
  silent_.clear();
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= idleThreads + slack; })) << ThreadCount() - idleThreads;
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= idleDescriptors + slack; }))
      << OpenDescriptors() - idleDescriptors;
}

TEST_F(HandshakeFloodTest, SixtyFourReopenedAsTheyTimeOutNeverLockTheConverterOut) {
  Start();
  ASSERT_LT(Converse(), std::chrono::seconds(10));
  ASSERT_TRUE(WaitUntil([&] { return dispatcher_->Connections() == 0; }));
  const int idleThreads = ThreadCount();
  const int slack = testing_support::FiguresSlack();
  applog::Capture log;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(OpenSilent(64));
    ASSERT_TRUE(Waiting(64));
    EXPECT_LT(Converse(), kPromptReply);
    clock_.Advance(kHeaderDeadline);
    ASSERT_TRUE(Waiting(0));
    for (const platform::UniqueFd& fd : silent_) EXPECT_TRUE(ClosedByPeer(fd.Get(), 5000));
    silent_.clear();
  }
  EXPECT_EQ(log.Count("no header block within 5000 ms"), 5 * 64);
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= idleThreads + slack; })) << ThreadCount() - idleThreads;
}

TEST_F(HandshakeFloodTest, AFullHouseClosesItsOldestConnectionNotTheNewcomer) {
  constexpr int kBound = 64;
  Start(kBound);
  applog::Capture log;
  ASSERT_NO_FATAL_FAILURE(OpenSilent(kBound));
  ASSERT_TRUE(Waiting(kBound));
  // Every round the converter comes as one too many: the connection that
  // has waited longest makes room, and the attacker reopens it at once.
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    EXPECT_LT(Converse(), kPromptReply);
    EXPECT_TRUE(ClosedByPeer(silent_.front().Get(), 5000));
    silent_.pop_front();
    int stillOpen = 0;
    for (const platform::UniqueFd& fd : silent_) stillOpen += ClosedByPeer(fd.Get(), 0) ? 0 : 1;
    EXPECT_EQ(stillOpen, kBound - 1);
    ASSERT_NO_FATAL_FAILURE(OpenSilent());
    ASSERT_TRUE(Waiting(kBound));
  }
  EXPECT_EQ(log.Count("rpc: 65 connections are waiting for their header block; the oldest is closed"), kRounds);
}

TEST_F(HandshakeFloodTest, TricklingTheHeaderDoesNotPutTheDeadlineOff) {
  Start();
  applog::Capture log;
  ASSERT_NO_FATAL_FAILURE(OpenSilent());
  ASSERT_TRUE(Waiting(1));
  const int fd = silent_.front().Get();
  std::string error;
  // A byte a second: each comes in time, the block never ends.
  for (int second = 1; second < 5; ++second) {
    ASSERT_TRUE(platform::WriteAll(fd, std::string("A"), &error)) << error;
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_FALSE(ClosedByPeer(fd, 300));
  ASSERT_TRUE(platform::WriteAll(fd, std::string("A"), &error)) << error;
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(ClosedByPeer(fd, 5000));
  EXPECT_EQ(log.Count("no header block within 5000 ms"), 1);
}

TEST_F(HandshakeFloodTest, WhatBecomesOfAConnectionByWhatItSends) {
  Start();
  GobEncoder encoder;
  const std::string keepAlive = encoder.Request("PluginObject.KeepAlive", 7) + encoder.String("");
  struct Case {
    const char* name;
    std::string bytes;
    bool hangUp;            // the test closes its end after the bytes
    const char* stdoutLine;  // written by the endpoint, or ""
    bool answered;           // the call after the block is answered
  } cases[] = {
      {"header and first call in one write", kHeader + keepAlive, false, "", true},
      {"another token", "Auth-Token: " + std::string(64, 'x') + "\n\n" + keepAlive, false, "", false},
      {"the peer hangs up within the block", "Auth-Token: " + kToken + "\n", true,
       "qx_converter: error: EOF\n", false},
      {"a block longer than 64 KiB", std::string(kMaxHeaderBlock + 1, 'a'), false,
       "qx_converter: error: header block longer than 65536 bytes\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    applog::Capture log;
    testing::internal::CaptureStdout();
    std::string error;
    platform::UniqueFd fd = platform::DialTcp(kHost, port_, 5, &error);
    ASSERT_TRUE(fd) << error;
    // A refusal may come before all is written.
    (void)platform::WriteAll(fd.Get(), c.bytes, &error);
    if (c.hangUp) platform::ShutdownWrite(fd.Get());
    if (c.answered) {
      // The call came with the block: the bytes read with the block reach
      // the call reader.
      BufferedReader reader(fd.Get());
      GobDecoder decoder(reader);
      ResponseHeader response;
      ASSERT_EQ(decoder.ReadResponseHeader(&response, &error), GobStatus::kOk) << error;
      EXPECT_EQ(response.seq, 7u);
      EXPECT_EQ(response.error, "");
      fd = platform::UniqueFd();
    } else {
      EXPECT_TRUE(ClosedByPeer(fd.Get(), 5000));
    }
    ASSERT_TRUE(Waiting(0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.stdoutLine);
    EXPECT_TRUE(log.Records().empty()) << log.Records().front().text;
  }
}

}  // namespace
}  // namespace rilko
