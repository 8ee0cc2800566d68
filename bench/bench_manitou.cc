// The Manitou plugin's costs:
// (a) Notify of 10 000 plain alarms through the whole forwarding path to an
//     in-process Ack-ing Manitou receiver over one long connection, next to a
//     raw socket ping-pong of an alarm packet and its Ack with the same
//     receiver (their ratio is the plugin's share of the cost);
// (b) media through the media worker: a 20 MB picture, and a clip at the
//     media size bound with and without an announced length, each downloaded
//     from a local HTTP server and sent Base64 in one packet to receiver-sim
//     (a separate process, so its buffers do not count), reporting the peak
//     resident memory above the idle plugin (also as a multiple of the file)
//     and the time from the media-outcome delivery to the acknowledgement
//     (which includes the worker's idle poll of up to 2 s; the time from the
//     worker's download request to the acknowledgement is shown beside it).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "log_files.h"
#include "bench_receiver.h"
#include "raw_ping_pong.h"
#include "common/encoding.h"
#include "common/media_limits.h"
#include "plugin/manitou/manitou_packet.h"
#include "plugin/manitou/manitou_protocol.h"
#include "plugin/notices.h"
#include "sim/manitou_receiver.h"
#include "types/json.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEvents = 10000;
constexpr size_t kPictureBytes = 20u * 1000 * 1000;

const char* kCodes =
    R"({"1130":{"eventName":"Burglary","eventType":0,"cidCode":"1130","dscCode":"BA","enable":1}})";

sim::ManitouReceiver& Receiver() {
  static sim::ManitouReceiver* receiver = [] {
    auto* r = new sim::ManitouReceiver(bench::BenchReceiverOptions());
    std::string error;
    if (!r->Start(&error)) std::abort();
    return r;
  }();
  return *receiver;
}

void Configure(manitou::Plugin& plugin, int port, bool videoReview) {
  nlohmann::json settings = {{"mode", 1}, {"address", "127.0.0.1"}, {"port", port},
                             {"lineNum", "1"}, {"retransmissionTimes", 3},
                             {"responseTimeout", 10}, {"heartbeatEnable", false}};
  nlohmann::json cms = {{"enable", true}, {"accountID", "9999"}, {"protocol", "Manitou"},
                        {"pluginConfigValue", common::Base64Encode(settings.dump())}};
  nlohmann::json rules = {{"alarm", true}, {"videoReview", videoReview}};
  (void)plugin.Config(nlohmann::json{{"ConfigType", "transConfig"}, {"Value", rules.dump()}}.dump());
  (void)plugin.Config(nlohmann::json{{"ConfigType", "cmsDynamicConfig"}, {"Value", cms.dump()}}.dump());
}

void NotifyPlainAlarms(benchmark::State& state) {
  bench::ScopedLogFiles logFiles;
  if (!logFiles.ok()) {
    state.SkipWithError("no log directory");
    return;
  }
  plugin::ScopedNoticeOutput quiet([](std::string_view, std::string_view) {}, nullptr);
  manitou::Plugin plugin(std::make_unique<manitou::ManitouProtocol>());
  plugin.Init();
  (void)plugin.SetEventCodeInfo(kCodes);
  Configure(plugin, Receiver().Port(), false);
  (void)plugin.Start("");

  std::vector<std::optional<types::InterEventData>> events;
  for (int i = 0; i < kEvents; ++i) {
    types::InterEventData e;
    e.Key = "k" + std::to_string(i);
    e.DeviceId = "ABCD";
    e.Content = R"({"UTC":1,"RealUTC":1710403509,"Format":1,"MessageData":"18113001015","Description":"Burglary"})";
    events.push_back(e);
  }
  const std::string argument = types::json::Encode(events);
  for (auto _ : state) {
    rilko::CallResult r = plugin.Notify(argument);
    if (r.reply.find("\"status\":3") != std::string::npos) state.SkipWithError("event not forwarded");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  (void)plugin.Stop("");
}
BENCHMARK(NotifyPlainAlarms)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void RawPingPong(benchmark::State& state) {
  manitou::SignalData s;
  s.Event = "1130";
  s.Area = "01";
  s.Zone = "015";
  s.Date = "03/14/2024 08:05:09";
  bench::RawPingPong(state, Receiver().Port(), manitou::AlarmPacket("ABCD", "1", s), kEvents);
}
BENCHMARK(RawPingPong)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---------------------------------------------------------------------------
// Media through the worker

// Resident set and its peak in kB (VmRSS, VmHWM).
std::pair<long, long> Memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  long rss = 0, hwm = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
  }
  return {rss, hwm};
}

// Serves one fixed body to every GET, from a buffer made before the idle
// measurement, with or without its length announced, and notes when each
// request arrived.
class FileServer {
 public:
  FileServer(const std::string& body, bool announce) : body_(body), announce_(announce) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 4);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FileServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  Clock::time_point requested() const { return requested_.load(); }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      requested_ = Clock::now();
      std::string head = "HTTP/1.1 200 OK\r\n" +
                         (announce_ ? "Content-Length: " + std::to_string(body_.size()) + "\r\n" : "") +
                         "Connection: close\r\n\r\n";
      (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      size_t done = 0;
      while (done < body_.size()) {
        ssize_t n = ::send(c, body_.data() + done, body_.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }
  const std::string& body_;
  const bool announce_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<Clock::time_point> requested_{};
  std::thread thread_;
};

// receiver-sim in Manitou mode as a child process; its port.
class ReceiverProcess {
 public:
  ReceiverProcess() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl(RECEIVER_SIM, RECEIVER_SIM, "--protocol", "manitou", "--port", "0",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
    char line[512];
    if (out_ && std::fgets(line, sizeof(line), out_)) {
      port_ = nlohmann::json::parse(line, nullptr, false).value("port", 0);
    }
  }
  ~ReceiverProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
};

// state.range(0): the file's bytes; state.range(1): 1 when its length is announced.
void MediaThroughTheWorker(benchmark::State& state) {
  plugin::ScopedNoticeOutput quiet([](std::string_view, std::string_view) {}, nullptr);
  ReceiverProcess receiver;
  if (receiver.port() == 0) {
    state.SkipWithError("receiver-sim did not start");
    return;
  }
  const size_t fileBytes = static_cast<size_t>(state.range(0));
  std::string picture(fileBytes, '\0');
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 131 + (i >> 9));
  FileServer server(picture, state.range(1) != 0);

  auto protocol = std::make_unique<manitou::ManitouProtocol>();
  manitou::ManitouProtocol* p = protocol.get();
  manitou::Plugin plugin(std::move(protocol));
  plugin.Init();
  (void)plugin.SetEventCodeInfo(kCodes);
  Configure(plugin, receiver.port(), true);
  (void)plugin.Start("");

  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/p.jpg";
  const std::string stepOne = R"({"UTC":1,"RealUTC":1710403509,"Format":1,"MessageData":"18113001015","Description":"Burglary","URLInfo":{"Step":1,"AlarmId":"A1","FileType":1,"URL":")" + url + R"("}})";
  const std::string stepTwo = R"({"Format":1,"MessageData":"18113001015","URLInfo":{"Step":2,"AlarmId":"A1","URLState":1}})";
  std::vector<std::optional<types::InterEventData>> events(1);
  types::InterEventData e;
  e.Key = "media";
  e.DeviceId = "CAM1";
  e.Content = stepOne;
  e.AlarmId = stepTwo;
  events[0] = e;
  const std::string argument = types::json::Encode(events);

  double peakMb = 0, totalMs = 0, afterRequestMs = 0;
  for (auto _ : state) {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const long idle = Memory().first;
    const auto t0 = Clock::now();
    (void)plugin.Notify(argument);  // creates the media task
    manitou::PicVideoHandler& worker = p->picVideoHandler();
    while (worker.GetTask("media").State == manitou::TaskState::kWaiting) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto t1 = Clock::now();
    if (worker.GetTask("media").State != manitou::TaskState::kSentWithMedia) {
      state.SkipWithError("media not acknowledged");
    }
    peakMb = static_cast<double>(Memory().second - idle) / 1024.0;
    totalMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    afterRequestMs = std::chrono::duration<double, std::milli>(t1 - server.requested()).count();
  }
  state.counters["file_MB"] = static_cast<double>(fileBytes) / (1024.0 * 1024.0);
  state.counters["peak_above_idle_MB"] = peakMb;
  state.counters["peak_x_file"] = peakMb * 1024.0 * 1024.0 / static_cast<double>(fileBytes);
  state.counters["outcome_to_ack_ms"] = totalMs;
  state.counters["request_to_ack_ms"] = afterRequestMs;
  (void)plugin.Stop("");
}
BENCHMARK(MediaThroughTheWorker)
    ->ArgNames({"bytes", "announced"})
    ->Args({static_cast<int64_t>(kPictureBytes), 1})
    ->Args({static_cast<int64_t>(common::kMaxMediaFileBytes), 1})
    ->Args({static_cast<int64_t>(common::kMaxMediaFileBytes), 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
