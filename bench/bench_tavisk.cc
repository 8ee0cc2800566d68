// Events per second through the whole Sur-Gard forwarding path (Notify decode,
// filter, line build, notices, link exchange, ACK test, result, reply encode)
// to an in-process ACK-ing loopback CMS, in TCP server mode (the CMS dials the
// plugin) and in TCP client mode (the plugin dials the CMS), next to a raw
// socket ping-pong of an alarm line and its ACK with the same CMS. The ratio
// of Notify to the ping-pong is the plugin's own share of the cost. Notify
// writes the error and slow log files, as every installation does.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "log_files.h"
#include "bench_receiver.h"
#include "raw_ping_pong.h"
#include "common/encoding.h"
#include "plugin/notices.h"
#include "plugin/plugin_object.h"
#include "plugin/tavisk/tavisk_protocol.h"
#include "sim/surgard_receiver.h"
#include "types/json.h"

namespace {

constexpr int kEvents = 10000;

const std::string kLine = std::string("5011 181234113001005") + '\x14';

// A listening CMS shared by the client-mode and raw runs.
sim::SurgardReceiver& ListeningCms() {
  static sim::SurgardReceiver* cms = [] {
    auto* r = new sim::SurgardReceiver(bench::BenchReceiverOptions());
    std::string error;
    if (!r->Start(&error)) std::abort();
    return r;
  }();
  return *cms;
}

int FreePort() {
  sim::SurgardReceiver probe(sim::ReceiverOptions{});
  std::string error;
  if (!probe.Start(&error)) std::abort();
  return probe.Port();
}

std::string Argument() {
  std::vector<std::optional<types::InterEventData>> events;
  for (int i = 0; i < kEvents; ++i) {
    types::InterEventData e;
    e.Key = "k" + std::to_string(i);
    e.DeviceId = "1234";
    e.Content = R"({"UTC":1,"RealUTC":1711029909,"Format":1,"MessageData":"18113001005","Description":"Burglary"})";
    events.push_back(e);
  }
  return types::json::Encode(events);
}

void Configure(tavisk::Plugin& plugin, const nlohmann::json& patch) {
  (void)plugin.SetEventCodeInfo(
      R"({"1130":{"eventName":"Burglary","eventType":0,"cidCode":"1130","dscCode":"BA","enable":1}})");
  nlohmann::json settings = {{"compatibility", "MLR2"}, {"mode", 1}, {"transforwardMode", 0},
                             {"address", "127.0.0.1"}, {"reciverNum", "01"}, {"lineNum", "1"},
                             {"retransmissionTimes", 3}, {"responseTimeout", 2},
                             {"heartbeatEnable", false}, {"interval", 60}};
  for (auto it = patch.begin(); it != patch.end(); ++it) settings[it.key()] = it.value();
  nlohmann::json cms = {{"enable", true}, {"accountID", "0042"}, {"protocol", "Sur-Gard"},
                        {"pluginConfigValue", common::Base64Encode(settings.dump())}};
  (void)plugin.Config(nlohmann::json{{"ConfigType", "transConfig"}, {"Value", R"({"alarm":true})"}}.dump());
  (void)plugin.Config(nlohmann::json{{"ConfigType", "cmsDynamicConfig"}, {"Value", cms.dump()}}.dump());
}

void RunNotify(benchmark::State& state, tavisk::Plugin& plugin) {
  const std::string argument = Argument();
  for (auto _ : state) {
    rilko::CallResult r = plugin.Notify(argument);
    if (r.reply.find("\"status\":3") != std::string::npos) state.SkipWithError("event not forwarded");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void NotifyServerMode(benchmark::State& state) {
  bench::ScopedLogFiles logFiles;
  if (!logFiles.ok()) {
    state.SkipWithError("no log directory");
    return;
  }
  plugin::ScopedNoticeOutput quiet([](std::string_view, std::string_view) {}, nullptr);
  tavisk::Plugin plugin(std::make_unique<tavisk::TaviskProtocol>());
  plugin.Init();
  const int port = FreePort();
  Configure(plugin, {{"transforwardMode", 1}, {"port", port}});
  (void)plugin.Start("");
  sim::ReceiverOptions o = bench::BenchReceiverOptions();
  o.transport = sim::Transport::kConnect;
  o.port = port;
  sim::SurgardReceiver cms(o);
  std::string error;
  if (!cms.Start(&error)) std::abort();
  auto& server = static_cast<tavisk::TaviskProtocol&>(plugin.protocol()).TCPServer;
  for (int i = 0; i < 500 && server.GetPortState() != 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (server.GetPortState() != 2) {
    state.SkipWithError("the CMS did not connect");
  } else {
    RunNotify(state, plugin);
  }
  (void)plugin.Stop("");
  cms.Stop();
}
BENCHMARK(NotifyServerMode)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void NotifyClientMode(benchmark::State& state) {
  bench::ScopedLogFiles logFiles;
  if (!logFiles.ok()) {
    state.SkipWithError("no log directory");
    return;
  }
  plugin::ScopedNoticeOutput quiet([](std::string_view, std::string_view) {}, nullptr);
  tavisk::Plugin plugin(std::make_unique<tavisk::TaviskProtocol>());
  plugin.Init();
  Configure(plugin, {{"port", ListeningCms().Port()}});
  (void)plugin.Start("");
  if (!plugin.MultiTCPClient.IsConnected()) {
    state.SkipWithError("link did not start");
  } else {
    RunNotify(state, plugin);
  }
  (void)plugin.Stop("");
}
BENCHMARK(NotifyClientMode)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void RawPingPong(benchmark::State& state) { bench::RawPingPong(state, ListeningCms().Port(), kLine, kEvents); }
BENCHMARK(RawPingPong)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
