// Writes to a peer that reads slowly or not at all.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

class SlowPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(ConnectedPair(&writer_, &reader_, &err)) << err;
    // Small buffers on both ends: what is written must really be read.
    ASSERT_TRUE(SetReceiveBufferSize(reader_.Get(), 32 * 1024));
  }
  // Reads `chunk` bytes every `every` until the writer closes or `stop_`.
  void ReadSlowly(size_t chunk, std::chrono::milliseconds every) {
    reading_ = std::thread([this, chunk, every] {
      std::vector<char> buf(chunk);
      std::string err;
      while (!stop_) {
        long n = ReceiveSome(reader_.Get(), buf, &err);
        if (n <= 0) break;
        received_ += static_cast<size_t>(n);
        std::this_thread::sleep_for(every);
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    ShutdownConnection(reader_.Get());
    if (reading_.joinable()) reading_.join();
  }

  UniqueFd writer_, reader_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> received_{0};
  std::thread reading_;
};

TEST_F(SlowPeer, AWriteGoesOnAsLongAsThePeerKeepsTakingBytes) {
  // About 640 KiB/s against a stall limit of one second: 2 MiB take some
  // seconds in all, beyond the limit, and still go out whole.
  ReadSlowly(32 * 1024, 50ms);
  const std::string message(2 * 1024 * 1024, 'x');
  std::string err;
  size_t written = 0;
  [[maybe_unused]] const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(WriteAllUnlessStalled(writer_.Get(), message, 1, &err, &written)) << err;
#ifndef _WIN32
  // (Windows sockets may take the whole message into their buffers at once.)
  EXPECT_GT(std::chrono::steady_clock::now() - start, 1500ms) << "the peer read too fast to show anything";
#endif
  EXPECT_EQ(written, message.size());
}

TEST_F(SlowPeer, AWriteFailsOnceThePeerTakesNothingForTheLimitAndSaysHowFarItGot) {
  const std::string message(8 * 1024 * 1024, 'x');
  std::string err;
  size_t written = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WriteAllUnlessStalled(writer_.Get(), message, 1, &err, &written));
  EXPECT_EQ(err, "i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // The buffers took part of it: the message is cut off, not unsent.
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, message.size());
}

}  // namespace
}  // namespace platform
