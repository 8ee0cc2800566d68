// The heartbeat task: a NULL message every `Interval` seconds while a link is
// connected, up to three attempts each, and a failover request when all fail.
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

namespace {

// The heartbeat's exchanges over the pair; only the heartbeat exchange's
// steps are used.
class HeartbeatRun final : public plugin::SendRun {
 public:
  HeartbeatRun(Plugin& plugin, std::stop_token stop) : plugin_(plugin), stop_(std::move(stop)) {}
  bool Stopped() override { return plugin_.isCurrentStateStopOrRest() || stop_.stop_requested(); }
  bool Filtered() override { return false; }
  Built Build(std::string*, std::string*) override { return Built::kBuilt; }
  plugin::LinkExchange Exchange(std::string_view message, std::span<char> buffer,
                                int64_t timeoutSeconds, cmslink::MessageId id) override {
    cmslink::MultiExchange r =
        plugin_.MultiTCPClient.SendAndRecv(message, buffer, static_cast<int>(timeoutSeconds), id);
    return {r.code, r.bytes, r.linkType};
  }
  void Notice(plugin::NoticeStatus, std::string_view, std::string_view) override {}
  bool IsAck(std::span<const char> buffer) override { return PomerinProtocol::isAckVaild(buffer); }
  void AddAbnormal() override {}
  bool Wait(std::chrono::milliseconds duration) override {
    return plugin_.waitWhileWorking(duration, stop_);
  }

 private:
  Plugin& plugin_;
  std::stop_token stop_;
};

}  // namespace

bool PomerinProtocol::sendHBWaitACKLimitRetray(Plugin& plugin, std::string_view message,
                                               int retries, int64_t timeoutSeconds,
                                               std::stop_token stop) {
  using applog::Category;
  plugin::HeartbeatPlan plan;
  plan.attempts = retries + 1;
  plan.timeoutSeconds = timeoutSeconds;
  plan.bufferSize = kRecvBufferSize;
  plan.voice.stopped = {Category::kError, "pluging stoped, break looping"};
  plan.voice.linkStopped = {Category::kError, "SendRecvAckWithTimout BUSINESS STOP"};
  plan.voice.failAfter = {Category::kError, "SendRecvAckWithTimout ret:{}, mock waiting over"};
  HeartbeatRun run(plugin, std::move(stop));
  const plugin::HeartbeatResult result = plugin::RunHeartbeatExchange(plan, message, run);
  if (result.answered) return true;
  if (result.stopped) return false;
  applog::Error("HB over max retry");
  plugin.MultiTCPClient.NotifyConAbnormal();
  return false;
}

void PomerinProtocol::handleHB(Plugin& plugin, std::stop_token stop) {
  applog::Slow("handleHB enter");
  using WaitEnd = Plugin::WaitEnd;
  auto working = [&] { return !plugin.isCurrentStateStopOrRest() && !stop.stop_requested(); };
  auto idle = [&] { return IntervalOf(plugin.getCurrentConfig()) == 0 || !plugin.MultiTCPClient.IsConnected(); };
  auto linkChanged = [&] { return plugin.MultiTCPClient.ConStateChangedToken(); };
  while (working()) {
    Config config = plugin.getCurrentConfig();
    const int64_t interval = IntervalOf(config);
    if (interval == 0 || !plugin.MultiTCPClient.IsConnected()) {
      // Until heartbeats are on and the link is up; a change of either wakes it.
      if (plugin.waitWhileUnchanged(std::chrono::milliseconds::max(), stop, idle, linkChanged) ==
          WaitEnd::kStopped) {
        break;
      }
      continue;
    }
    std::string message = makeHBMsg(plugin);
    bool ok = sendHBWaitACKLimitRetray(plugin, message, 2, config.ResponseTimeout, stop);
    const WaitEnd waited = plugin.waitWhileUnchanged(
        common::SaturatingSeconds(interval), stop, [&] { return IntervalOf(plugin.getCurrentConfig()) == interval; });
    // A stop during the wait ends the task at once; only a wait that ran out
    // (or was cut short by a new interval) reports the failed heartbeat.
    if (waited == WaitEnd::kStopped) break;
    if (waited == WaitEnd::kChanged) applog::Slow("HB changed");
    if (!ok) applog::Error("handleHB err");
  }
  applog::Slow("STATE_STOPED handleHB leave!");
}

}  // namespace pomerin
