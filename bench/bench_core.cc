// Notify throughput of the plugin object when no event reaches a receiver:
// refused because the plugin is stopped, or stopped by the class filter.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/clock.h"
#include "plugin/event_code_handler.h"
#include "plugin/notices.h"
#include "plugin/plugin_object.h"
#include "plugin/pomerin/pomerin_protocol.h"
#include "types/json.h"

namespace {

// Events in the Notify array; each iteration is counted as this many items, so three iterations
// report 30000 events.
constexpr int kEvents = 10000;

// Builds the array text given to Notify: kEvents objects that share one device payload and differ
// only in id and key ("k0", "k1", and so on).
std::string NotifyArgument() {
  // The device payload is itself JSON text, so below it is embedded through types::json::Quote as
  // a quoted string inside each event.
  const std::string content =
      R"({"UTC":1711029909,"RealUTC":1711029909,"Format":1,"MessageData":"18113001005",)"
      R"("URLInfo":{"Step":1,"URL":"","URLState":0,"FileType":1,"AlarmId":""},)"
      R"("DeviceInfo":{"MachineName":"Panel 1","DevUUID":"9f2c4e1a-7b3d-4c55-8e21-0a6b5d4c3e2f"},)"
      R"("AreaInfo":[{"Index":1,"Name":"Ground floor"}],"UserInfo":{"ID":"7","Name":"Installer"},)"
      R"("ChannelInfo":{"Index":2,"Name":"Hall camera"},"EventType":"alarm","Description":"Burglary"})";
  std::string argument = "[";
  for (int i = 0; i < kEvents; ++i) {
    // A comma goes before every element but the first, so two events give "[{...},{...}]".
    if (i) argument += ',';
    argument += R"({"id":)" + std::to_string(i) +
                R"(,"eventName":"Burglary","deviceName":"Panel 1","deviceId":"A1B2C3D4",)"
                R"("originalCode":"1130","eventCode":"","eventTime":"2024-03-21 14:05:09",)"
                R"("hasPicOrVideo":0,"deviceSn":"SN0001","content":)" +
                types::json::Quote(content) + R"(,"key":"k)" + std::to_string(i) + R"("})";
  }
  return argument + "]";
}

struct Bench {
  // clock is declared before plugin, so members are built in that order and clock already exists
  // when it is passed to the plugin here.
  Bench() : plugin(std::make_unique<pomerin::PomerinProtocol>(), clock) {
    plugin.Init();
    // Code 1130 is registered with eventType 0, which the transConfig below does not enable, so in
    // the working state every event stops at the class filter.
    plugin::GetEventCodeHandlerInstance().Init();
    (void)plugin::GetEventCodeHandlerInstance().SetEventCodeInfo(
        R"({"1130":{"eventName":"Burglary","eventType":0,"cidCode":"E130","dscCode":"BA","enable":1}})");
    // Alarms (class 0) are not forwarded.
    (void)plugin.Config(R"({"ConfigType":"transConfig","Value":"{\"fault\":true}"})");
  }
  common::FakeClock clock;
  plugin::PluginObject<pomerin::Config> plugin;
  // Notice lines go nowhere.
  plugin::ScopedNoticeOutput output{[](std::string_view, std::string_view) {}, &clock};
};

void Run(benchmark::State& state, plugin::PluginState pluginState) {
  // Static, so the large argument is built once and shared by both benchmarks, outside any timing.
  static const std::string argument = NotifyArgument();
  Bench bench;
  // The state is set before the timed loop, so each Notify call sees it from the first iteration.
  bench.plugin.setCurrentState(pluginState);
  for (auto _ : state) {
    rilko::CallResult result = bench.plugin.Notify(argument);
    benchmark::DoNotOptimize(result);
    // Any error reported by Notify marks the run as failed instead of giving a misleading rate.
    if (!result.error.empty()) state.SkipWithError(result.error.c_str());
  }
  bench.plugin.setCurrentState(plugin::PluginState::kStopped);
  state.SetItemsProcessed(state.iterations() * kEvents);
  // Bytes per iteration are the whole argument's length.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(argument.size()));
}

void BM_NotifyRefusedWhileStopped(benchmark::State& state) { Run(state, plugin::PluginState::kStopped); }
void BM_NotifyClassFiltered(benchmark::State& state) { Run(state, plugin::PluginState::kWorking); }

BENCHMARK(BM_NotifyRefusedWhileStopped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NotifyClassFiltered)->Unit(benchmark::kMillisecond);

}  // namespace
