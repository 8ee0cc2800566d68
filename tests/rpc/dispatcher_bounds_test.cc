// What one authenticated peer can hold in a plugin: pipelined short calls
// and a crowd of blocked calls. (Peers that never send their header block:
// handshake_flood_test.cc.)

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rpc/buffered_reader.h"
#include "rpc/client.h"
#include "rpc/dispatcher.h"
#include "rpc/gob_decoder.h"
#include "rpc/gob_encoder.h"
#include "testing/process_figures.h"

namespace rilko {
namespace {

const std::string kToken(64, 't');
const std::string kHeader = "Auth-Token: " + kToken + "\n\n";

using testing_support::ResidentKiB;
using testing_support::ThreadCount;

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
  // The header poller, the connection's reading thread and the writer (and
  // room for a sanitizer's own background threads).
  EXPECT_LE(peakThreads - baseThreads, 3 + kRuntimeThreads);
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
  // The workers, the header poller and the connection's reading thread.
  EXPECT_LE(blockedThreads, cap + 2 + kRuntimeThreads);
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

}  // namespace
}  // namespace rilko
