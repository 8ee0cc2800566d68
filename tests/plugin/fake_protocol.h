#pragma once
// A minimal per-plugin Protocol for driving the plugin object in tests: it
// counts handled events, marks handled events forwarded while working, runs a
// heartbeat that only waits, and exposes hooks to observe Start and Stop.

#include <atomic>
#include <chrono>
#include <string>

#include "common/applog.h"
#include "plugin/plugin_object.h"

namespace plugin_test {

template <typename ConfigT>
class FakeProtocol : public plugin::Protocol<ConfigT> {
 public:
  using Plugin = plugin::PluginObject<ConfigT>;

  std::string_view Type() const override { return "Fake"; }

  int handleEvent(Plugin& plugin, types::InterEventData& event) override {
    handled.fetch_add(1);
    if (plugin.isCurrentStateStopOrRest()) {
      applog::Error("plugin stoped, not handle event:{}", event.Key.value_or(""));
      return 0;
    }
    event.Status = 1;
    return 1;
  }

  void HeartbeatTask(Plugin& plugin, std::stop_token stop) override {
    heartbeats.fetch_add(1);
    while (plugin.waitWhileWorking(std::chrono::seconds(1), stop)) {
    }
    heartbeatsLeft.fetch_add(1);
  }

  bool ClearsStalePendingOnStart() const override { return clearsPending; }

  int PostCheckProtocolParams(Plugin&, const ConfigT&, const ConfigT&) override { return postCheck; }

  std::atomic<int> handled{0};
  std::atomic<int> heartbeats{0};
  std::atomic<int> heartbeatsLeft{0};
  bool clearsPending = false;
  int postCheck = 0;
};

}  // namespace plugin_test
