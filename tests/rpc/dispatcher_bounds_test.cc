// What one peer can hold in a plugin: pipelined short calls, a crowd of
// blocked calls, connections that never send their header block. Threads are
// counted in /proc/self/task, memory as the resident set.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/applog.h"
#include "rpc/buffered_reader.h"
#include "rpc/client.h"
#include "rpc/dispatcher.h"
#include "rpc/gob_decoder.h"
#include "rpc/gob_encoder.h"

namespace rilko {
namespace {

const std::string kToken(64, 't');
const std::string kHeader = "Auth-Token: " + kToken + "\n\n";

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Sanitizer builds keep freed memory in quarantine and shadow it, and may
// start threads of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kMemoryBoundKiB = 512 * 1024;
constexpr int kRuntimeThreads = 2;
#else
constexpr long kMemoryBoundKiB = 64 * 1024;
constexpr int kRuntimeThreads = 0;
#endif

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// True when the peer has closed `fd` (waits up to `timeout`).
bool ClosedByPeer(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// A latch the blocking test method waits on; a safety time-out turns a fault
// into a failed call instead of a hung test.
class Latch {
 public:
  CallResult Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    bool released = cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
    --waiting_;
    return released ? CallResult{"released", {}} : CallResult{{}, "never released"};
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
};

class DispatcherBoundsTest : public ::testing::Test {
 protected:
  void Make(DispatcherLimits limits = {}) {
    dispatcher_ = std::make_unique<Dispatcher>(limits);
    dispatcher_->Register(
        "PluginObject",
        {{"KeepAlive", Method([](const std::string&) { return CallResult{}; }, MethodKind::kInline)},
         {"Wait", Method([this](const std::string&) { return latch_.Wait(); }, MethodKind::kBlocking)},
         {"Release", Method(
                         [this](const std::string&) {
                           latch_.Release();
                           return CallResult{};
                         },
                         MethodKind::kBlocking)}});
  }
  ~DispatcherBoundsTest() override {
    latch_.Release();
    for (int fd : clientFds_) ::close(fd);
    dispatcher_.reset();  // waits for its connections and calls
  }

  // The client end of a connection that the dispatcher accepted.
  int Connect() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    dispatcher_->Accept(fds[0], kToken);
    clientFds_.push_back(fds[1]);
    return fds[1];
  }

  Latch latch_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::vector<int> clientFds_;
};

// Reads one response; its seq, or -1.
int64_t ReadResponse(GobDecoder& decoder) {
  ResponseHeader header;
  std::string error;
  if (decoder.ReadResponseHeader(&header, &error) != GobStatus::kOk) return -1;
  if (decoder.Discard(&error) != GobStatus::kOk) return -1;
  return header.error.empty() ? static_cast<int64_t>(header.seq) : -1;
}

TEST_F(DispatcherBoundsTest, PipelinedShortCallsNeedNoThreadOfTheirOwn) {
  Make();
  const int baseThreads = ThreadCount();
  const long baseMemory = ResidentKiB();
  int fd = Connect();
  constexpr int kCalls = 20000;
  GobEncoder encoder;
  std::string requests = kHeader;
  for (int i = 0; i < kCalls; ++i) requests += encoder.Request("PluginObject.KeepAlive", i) + encoder.String("");
  // The writer stalls once the replies nobody reads fill the socket buffers.
  std::thread writer([&] { EXPECT_TRUE(WriteAll(fd, requests)); });
  int peakThreads = 0;
  for (int i = 0; i < 20; ++i) {
    peakThreads = std::max(peakThreads, ThreadCount());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  BufferedReader reader(fd);
  GobDecoder decoder(reader);
  // Answered on the reading thread, so in order.
  int64_t expected = 0;
  while (expected < kCalls && ReadResponse(decoder) == expected) {
    ++expected;
    if (expected % 1000 == 0) peakThreads = std::max(peakThreads, ThreadCount());
  }
  writer.join();
  EXPECT_EQ(expected, kCalls);
  // The connection's reading thread and the writer (and room for a
  // sanitizer's own background threads).
  EXPECT_LE(peakThreads - baseThreads, 2 + kRuntimeThreads);
  EXPECT_EQ(dispatcher_->WorkerThreads(), 0);
  EXPECT_LT(ResidentKiB() - baseMemory, kMemoryBoundKiB);
  std::printf("threads +%d, resident +%ld KiB\n", peakThreads - baseThreads, ResidentKiB() - baseMemory);
}

TEST_F(DispatcherBoundsTest, BlockedCallsAreBoundedAndAShortQueryOvertakesThem) {
  Make();
  const int baseThreads = ThreadCount();
  const long baseMemory = ResidentKiB();
  int fd = Connect();
  constexpr int kBlocked = 2000;
  GobEncoder encoder;
  std::string requests = kHeader;
  for (int i = 0; i < kBlocked; ++i) requests += encoder.Request("PluginObject.Wait", i) + encoder.String("");
  requests += encoder.Request("PluginObject.KeepAlive", kBlocked) + encoder.String("");
  ASSERT_TRUE(WriteAll(fd, requests));
  BufferedReader reader(fd);
  GobDecoder decoder(reader);
  // Nothing else can answer while the latch holds.
  EXPECT_EQ(ReadResponse(decoder), kBlocked);
  const int cap = CallWorkersLimits{}.maxThreads;
  while (latch_.Waiting() < cap - cap / 8) std::this_thread::yield();
  const int blockedThreads = ThreadCount() - baseThreads;
  EXPECT_LE(dispatcher_->WorkerThreads(), cap);
  // The workers and the connection's reading thread.
  EXPECT_LE(blockedThreads, cap + 1 + kRuntimeThreads);
  EXPECT_LT(ResidentKiB() - baseMemory, kMemoryBoundKiB);
  std::printf("blocked: threads +%d, resident +%ld KiB\n", blockedThreads, ResidentKiB() - baseMemory);

  // Another blocking method still gets a thread and releases them all.
  ASSERT_TRUE(WriteAll(fd, encoder.Request("PluginObject.Release", kBlocked + 1) + encoder.String("")));
  std::set<int64_t> answered;
  for (int i = 0; i <= kBlocked; ++i) answered.insert(ReadResponse(decoder));
  EXPECT_EQ(answered.size(), static_cast<size_t>(kBlocked + 1));
  EXPECT_EQ(*answered.begin(), 0);
  EXPECT_EQ(*answered.rbegin(), kBlocked + 1);
  EXPECT_EQ(answered.count(kBlocked), 0u);
}

TEST_F(DispatcherBoundsTest, SilentConnectionsAreRefusedOrClosedByTheDeadline) {
  DispatcherLimits limits;
  limits.headerTimeout = std::chrono::milliseconds(2000);
  Make(limits);
  int goodFd = Connect();
  ASSERT_TRUE(WriteAll(goodFd, kHeader));
  Client good(::dup(goodFd));
  ASSERT_EQ(good.Call("PluginObject.KeepAlive", "").error, "");
  const int baseThreads = ThreadCount();

  applog::Capture log;
  testing::internal::CaptureStdout();
  constexpr int kSilent = 1000;
  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(Connect());
  const int waitingThreads = ThreadCount() - baseThreads;
  // The good client is served at once, long before the deadline.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(good.Call("PluginObject.KeepAlive", "").error, "");
  int refused = 0;
  std::vector<int> admitted;
  for (int fd : silent) {
    if (ClosedByPeer(fd, std::chrono::milliseconds(0))) {
      ++refused;
    } else {
      admitted.push_back(fd);
    }
  }
  const int cap = limits.maxHeaderWaiting;
  EXPECT_EQ(refused, kSilent - cap);
  EXPECT_LE(waitingThreads, cap);
  // Then the deadline closes the others.
  for (int fd : admitted) EXPECT_TRUE(ClosedByPeer(fd, std::chrono::seconds(10)));
  EXPECT_EQ(log.Count("a new one is refused"), kSilent - cap);
  // The record comes just before the close; give the last threads a moment.
  for (int i = 0; i < 500 && log.Count("no header block within 2000 ms") < cap; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(log.Count("no header block within 2000 ms"), cap);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // refusals are no "error" lines

  // Slots are free again for a newcomer.
  int late = Connect();
  ASSERT_TRUE(WriteAll(late, kHeader));
  Client lateClient(::dup(late));
  EXPECT_EQ(lateClient.Call("PluginObject.KeepAlive", "").error, "");
}

TEST_F(DispatcherBoundsTest, TricklingTheHeaderDoesNotPutTheDeadlineOff) {
  DispatcherLimits limits;
  limits.headerTimeout = std::chrono::milliseconds(300);
  Make(limits);
  int fd = Connect();
  applog::Capture log;
  bool closed = false;
  // A byte every 50 ms, for up to five seconds: each read is quick, the block never ends.
  for (int i = 0; i < 100 && !closed; ++i) {
    if (::send(fd, "A", 1, MSG_NOSIGNAL) != 1) break;
    closed = ClosedByPeer(fd, std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed || ClosedByPeer(fd, std::chrono::seconds(1)));
  EXPECT_TRUE(log.Contains("no header block within 300 ms"));
}

}  // namespace
}  // namespace rilko
