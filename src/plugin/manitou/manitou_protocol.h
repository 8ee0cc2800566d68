#pragma once
// The Manitou plugin's part of the plugin object: its identity and settings
// form. MINIMAL: XML packet forwarding, heartbeats and the media worker are
// not built yet; while working, events come back unhandled (no status, so the
// converter hands them in again), and the heartbeat task only waits for Stop.
//
// Thread safety: stateless; every hook may run on any thread.

#include "plugin/plugin_object.h"
#include "plugin/protocol.h"
#include "types/protocol_config.h"

namespace manitou {

using Config = types::ManitouProtocolConfig;
using Plugin = plugin::PluginObject<Config>;

class ManitouProtocol final : public plugin::Protocol<Config> {
 public:
  std::string_view Type() const override { return "Manitou"; }
  // Outside the working state: the error record
  // "plugin stoped, not handle event:<key>". Returns 0 and leaves the event
  // as it came in every case.
  int handleEvent(Plugin& plugin, types::InterEventData& event) override;
  // Waits in one-second steps until the plugin stops.
  void HeartbeatTask(Plugin& plugin, std::stop_token stop) override;
  rilko::CallResult parserProtocolParams(Plugin& plugin, const std::string& text, const Config& submitted,
                                         const Config& current) override;
};

}  // namespace manitou
