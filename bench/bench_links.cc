// Exchanges per second over a persistent TCP client link to an echoing
// loopback receiver, next to a raw socket ping-pong of the same bytes: the
// difference is the link's own cost (locks, deadline, logging checks).

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "link/tcp_client.h"

namespace {

// One listener on 127.0.0.1 that echoes whatever each connection sends.
class EchoReceiver {
 public:
  EchoReceiver() {
    std::string err;
    listener_ = platform::ListenTcp("127.0.0.1", 0, &err);
    port_ = platform::LocalPort(listener_.Get());
    thread_ = std::thread([this] {
      for (;;) {
        std::string err;
        platform::UniqueFd con = platform::Accept(listener_.Get(), &err);
        if (!con) return;
        cons_.emplace_back([c = std::move(con)] {
          char buf[4096];
          for (;;) {
            ssize_t n = ::recv(c.Get(), buf, sizeof buf, 0);
            if (n <= 0) return;
            std::string err;
            if (!platform::WriteAll(c.Get(), std::span<const char>(buf, static_cast<size_t>(n)),
                                    &err)) {
              return;
            }
          }
        });
      }
    });
  }
  ~EchoReceiver() {
    platform::ShutdownListener(listener_.Get());
    thread_.join();
    for (auto& t : cons_) t.join();
  }
  int Port() const { return port_; }

 private:
  platform::UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> cons_;
};

// A DC-09-sized frame.
const std::string kMessage =
    "\nB2A30044\"ADM-CID\"0001L0#1234[#1234|1130 01 015]_14:05:09,03-21-2024\r";

void BM_RawPingPong(benchmark::State& state) {
  EchoReceiver receiver;
  std::string err;
  platform::UniqueFd fd = platform::DialTcp("127.0.0.1", receiver.Port(), 5, &err);
  if (!fd || !platform::SetReadTimeout(fd.Get(), 5, &err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  std::array<char, 128> buffer{};
  for (auto _ : state) {
    if (!platform::WriteAll(fd.Get(), kMessage, &err)) {
      state.SkipWithError(err.c_str());
      break;
    }
    size_t got = 0;
    while (got < kMessage.size()) {
      size_t n = platform::ReadOnce(fd.Get(), buffer, &err);
      if (n == 0) {
        state.SkipWithError(err.c_str());
        return;
      }
      got += n;
    }
    benchmark::DoNotOptimize(buffer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

void BM_TCPClientLongConnection(benchmark::State& state) {
  EchoReceiver receiver;
  cmslink::TCPClient client;
  client.SetConfig({"127.0.0.1", receiver.Port(), 0});
  if (!client.Start()) {
    state.SkipWithError("start failed");
    return;
  }
  std::array<char, 128> buffer{};
  for (auto _ : state) {
    cmslink::Exchange ex = client.SendRecvDataWithTimout(kMessage, buffer, 5);
    // Loopback delivers the echo of a small frame in one piece; a split echo
    // would leave bytes behind and show up as a wrong count here.
    if (ex.code != cmslink::LinkResult::kAnswer || ex.bytes != kMessage.size()) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
  state.SetItemsProcessed(state.iterations());
  (void)client.Stop();
}
BENCHMARK(BM_TCPClientLongConnection)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
