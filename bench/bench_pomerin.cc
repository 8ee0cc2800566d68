// Events per second through the whole DC-09 forwarding path (Notify decode,
// filter, frame build, notices, link exchange, ACK test, result, reply encode)
// to an in-process ACK-ing loopback receiver over one long connection, next to
// a raw socket ping-pong of a DC-09 frame and its ACK with the same receiver,
// and next to the same exchange through the link supervisor. The ratio of
// Notify to the link exchange is the plugin's own share of the cost.

#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log_files.h"
#include "bench_receiver.h"
#include "raw_ping_pong.h"
#include "common/applog.h"
#include "common/encoding.h"
#include "plugin/notices.h"
#include "plugin/plugin_object.h"
#include "plugin/pomerin/pomerin_protocol.h"
#include "sim/dc09_receiver.h"
#include "types/json.h"

namespace {

constexpr int kEvents = 10000;

const std::string kFrame =
    "\n62E4003B\"ADM-CID\"0002L0#1234[#1234|E130 01 015]_14:05:09,03-21-2024\r";

sim::Dc09Receiver& Receiver() {
  static sim::Dc09Receiver* receiver = [] {
    auto* r = new sim::Dc09Receiver(bench::BenchReceiverOptions());
    std::string error;
    if (!r->Start(&error)) std::abort();
    return r;
  }();
  return *receiver;
}

// The forwarding run; with `logFiles` the error and slow logs go to files in
// a fresh temporary directory, as in production.
void NotifyPlainEventsRun(benchmark::State& state, bool logFiles) {
  std::optional<bench::ScopedLogFiles> files;
  if (logFiles && !files.emplace().ok()) {
    state.SkipWithError("no log directory");
    return;
  }
  plugin::ScopedNoticeOutput quiet([](std::string_view, std::string_view) {}, nullptr);
  pomerin::Plugin plugin(std::make_unique<pomerin::PomerinProtocol>());
  plugin.Init();
  (void)plugin.SetEventCodeInfo(
      R"({"1130":{"eventName":"Burglary","eventType":0,"cidCode":"E130","dscCode":"BA","enable":1}})");
  nlohmann::json settings = {{"idToken", "ContactID"}, {"mode", 1}, {"address", "127.0.0.1"},
                             {"port", Receiver().Port()}, {"encryptionType", "None"},
                             {"lineNum", "0"}, {"retransmissionTimes", 3},
                             {"responseTimeout", 2}, {"heartbeatEnable", false}};
  nlohmann::json cms = {{"enable", true}, {"accountID", "1234"}, {"protocol", "SIA DC-09"},
                        {"pluginConfigValue", common::Base64Encode(settings.dump())}};
  (void)plugin.Config(nlohmann::json{{"ConfigType", "transConfig"},
                                     {"Value", R"({"alarm":true})"}}.dump());
  (void)plugin.Config(nlohmann::json{{"ConfigType", "cmsDynamicConfig"}, {"Value", cms.dump()}}.dump());
  (void)plugin.Start("");

  std::vector<std::optional<types::InterEventData>> events;
  for (int i = 0; i < kEvents; ++i) {
    types::InterEventData e;
    e.Key = "k" + std::to_string(i);
    e.DeviceId = "ABCD";
    e.Content = R"({"UTC":1,"RealUTC":1711029909,"Format":1,"MessageData":"18113001015","Description":"Burglary"})";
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

void NotifyPlainEvents(benchmark::State& state) { NotifyPlainEventsRun(state, false); }
BENCHMARK(NotifyPlainEvents)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void NotifyPlainEventsWithLogFiles(benchmark::State& state) { NotifyPlainEventsRun(state, true); }
BENCHMARK(NotifyPlainEventsWithLogFiles)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void RawPingPong(benchmark::State& state) { bench::RawPingPong(state, Receiver().Port(), kFrame, kEvents); }
BENCHMARK(RawPingPong)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same frame through the link supervisor's exchange (what a send run
// costs below the plugin: link locks, read deadline, one write, one read).
void LinkPingPong(benchmark::State& state) {
  cmslink::TCPMultiClient link;
  cmslink::TCPMultiClientConfig config;
  config.FirstAddress = "127.0.0.1";
  config.FirstPort = Receiver().Port();
  link.SetConfig(config);
  link.AttachMakeHBCallback([] { return kFrame; });
  if (!link.Start() || !link.IsConnected()) {
    state.SkipWithError("link did not start");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < kEvents; ++i) {
      std::array<char, 128> buffer{};
      cmslink::MultiExchange r = link.SendAndRecv(kFrame, buffer, 2);
      if (r.code != cmslink::LinkResult::kAnswer) state.SkipWithError("no answer");
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  link.Stop();
}
BENCHMARK(LinkPingPong)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
