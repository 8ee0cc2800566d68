// The heartbeat task: a NULL message every `Interval` seconds while a link is
// connected, up to three attempts each, and a failover request when all fail.
#include <array>
#include <chrono>

#include "common/applog.h"
#include "common/clock.h"
#include "plugin/pomerin/pomerin_protocol.h"

namespace pomerin {
namespace {

using std::chrono::seconds;

// The heartbeat interval in force: 0 when heartbeats are off.
int64_t IntervalOf(const Config& config) {
  return config.HeartbeatEnable && config.Interval > 0 ? config.Interval : 0;
}

}  // namespace

bool PomerinProtocol::sendHBWaitACKLimitRetray(Plugin& plugin, std::string_view message,
                                               int retries, int64_t timeoutSeconds,
                                               std::stop_token stop) {
  for (int attempt = 0; attempt <= retries; ++attempt) {
    if (plugin.isCurrentStateStopOrRest() || stop.stop_requested()) {
      applog::Error("pluging stoped, break looping");
      return false;
    }
    std::array<char, kRecvBufferSize> buffer{};
    cmslink::MultiExchange r =
        plugin.MultiTCPClient.SendAndRecv(message, buffer, static_cast<int>(timeoutSeconds));
    if (r.code == cmslink::LinkResult::kAnswer) {
      if (isAckVaild(buffer)) return true;
      continue;
    }
    if (r.code == cmslink::LinkResult::kNoAnswer) continue;
    if (r.code == cmslink::LinkResult::kStopped) {
      applog::Error("SendRecvAckWithTimout BUSINESS STOP");
      return false;
    }
    if (!plugin.waitWhileWorking(common::SaturatingSeconds(timeoutSeconds), stop)) return false;
    applog::Error("SendRecvAckWithTimout ret:{}, mock waiting over", static_cast<int>(r.code));
  }
  applog::Error("HB over max retry");
  plugin.MultiTCPClient.NotifyConAbnormal();
  return false;
}

void PomerinProtocol::handleHB(Plugin& plugin, std::stop_token stop) {
  applog::Slow("handleHB enter");
  auto working = [&] { return !plugin.isCurrentStateStopOrRest() && !stop.stop_requested(); };
  while (working()) {
    Config config = plugin.getCurrentConfig();
    const int64_t interval = IntervalOf(config);
    if (interval == 0 || !plugin.MultiTCPClient.IsConnected()) {
      if (!plugin.waitWhileWorking(seconds(1), stop)) break;
      continue;
    }
    std::string message = makeHBMsg(plugin);
    bool ok = sendHBWaitACKLimitRetray(plugin, message, 2, config.ResponseTimeout, stop);
    bool leave = false;
    for (int64_t waited = 0; waited < interval; ++waited) {
      if (!plugin.waitWhileWorking(seconds(1), stop)) {
        leave = true;
        break;
      }
      if (IntervalOf(plugin.getCurrentConfig()) != interval) {
        applog::Slow("HB changed");
        break;
      }
    }
    // A stop during the wait ends the task at once; only a wait that ran out
    // (or was cut short by a new interval) reports the failed heartbeat.
    if (leave) break;
    if (!ok) applog::Error("handleHB err");
  }
  applog::Slow("STATE_STOPED handleHB leave!");
}

}  // namespace pomerin
