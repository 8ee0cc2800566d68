// The heartbeat task: a heartbeat line every interval over the link of the
// mode, up to three attempts each, and the link's recovery when none is
// answered; in server mode also the upkeep of the listening port.
#include <chrono>
#include <functional>

#include "common/applog.h"
#include "common/clock.h"
#include "plugin/tavisk/surgard_lines.h"
#include "plugin/tavisk/tavisk_protocol.h"

namespace tavisk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The heartbeat exchange's steps; only Stopped, Exchange, IsAck and Wait are
// used.
class HeartbeatRun final : public plugin::SendRun {
 public:
  using ExchangeFn =
      std::function<plugin::LinkExchange(std::string_view, std::span<char>, int64_t, cmslink::MessageId)>;
  using AckFn = std::function<bool(std::span<const char>)>;
  HeartbeatRun(Plugin& plugin, std::stop_token stop, ExchangeFn exchange, AckFn ack)
      : plugin_(plugin), stop_(std::move(stop)), exchange_(std::move(exchange)), ack_(std::move(ack)) {}
  bool Stopped() override { return plugin_.isCurrentStateStopOrRest() || stop_.stop_requested(); }
  bool Filtered() override { return false; }
  Built Build(std::string*, std::string*) override { return Built::kBuilt; }
  plugin::LinkExchange Exchange(std::string_view message, std::span<char> buffer,
                                int64_t timeoutSeconds, cmslink::MessageId id) override {
    return exchange_(message, buffer, timeoutSeconds, id);
  }
  void Notice(plugin::NoticeStatus, std::string_view, std::string_view) override {}
  bool IsAck(std::span<const char> buffer) override { return ack_(buffer); }
  void AddAbnormal() override {}
  bool Wait(milliseconds duration) override { return plugin_.waitWhileWorking(duration, stop_); }

 private:
  Plugin& plugin_;
  std::stop_token stop_;
  ExchangeFn exchange_;
  AckFn ack_;
};

plugin::HeartbeatPlan PlanOf(int retries, int64_t timeoutSeconds) {
  using applog::Category;
  plugin::HeartbeatPlan plan;
  plan.attempts = retries + 1;
  plan.timeoutSeconds = timeoutSeconds;
  plan.bufferSize = kAlarmBufferSize;
  plan.voice.stopped = {Category::kError, "pluging stoped, break looping"};
  plan.voice.linkStopped = {Category::kError, "SendRecvAckWithTimout BUSINESS STOP"};
  plan.voice.failAfter = {Category::kError, "SendRecvAckWithTimout ret:{}, mock waiting over"};
  plan.waitStopped = plan.voice.stopped;
  return plan;
}

int ToTimeout(int64_t seconds) { return seconds > INT32_MAX ? INT32_MAX : static_cast<int>(seconds); }

using WaitEnd = Plugin::WaitEnd;

// Waits `interval` seconds; a new interval in the settings (0 or another
// value) ends the wait at once (kChanged).
WaitEnd WaitInterval(Plugin& plugin, int64_t interval, const std::stop_token& stop) {
  return plugin.waitWhileUnchanged(common::SaturatingSeconds(interval), stop,
                                   [&] { return getInterval(plugin.getCurrentConfig()) == interval; });
}

// Waits, without a deadline, while `unchanged` holds: until the settings,
// the plugin's state or what `also` watches changes. False when stopped.
bool WaitForChange(Plugin& plugin, const std::stop_token& stop, const std::function<bool()>& unchanged,
                   const std::function<std::stop_token()>& also = {}) {
  return plugin.waitWhileUnchanged(milliseconds::max(), stop, unchanged, also) != WaitEnd::kStopped;
}

}  // namespace

void TaviskProtocol::HeartbeatTask(Plugin& plugin, std::stop_token stop) {
  if (SelectLink(plugin.getCurrentConfig()) == LinkKind::kServer) {
    handleServerHB(plugin, stop);
  } else {
    handleClientHB(plugin, stop);
  }
}

bool TaviskProtocol::sendWaitACKLimitRetray(Plugin& plugin, std::string_view line, int retries,
                                            int64_t timeoutSeconds, std::stop_token stop) {
  auto exchange = [&](std::string_view message, std::span<char> buffer, int64_t timeout,
                      cmslink::MessageId id) -> plugin::LinkExchange {
    const Config config = plugin.getCurrentConfig();
    if (SelectLink(config) != LinkKind::kSerial) {
      const cmslink::MultiExchange r =
          plugin.MultiTCPClient.SendAndRecv(message, buffer, ToTimeout(timeout), id);
      return {r.code, r.bytes, r.linkType};
    }
    if (config.RecvComHeartbeatAck) {
      const cmslink::Exchange r = ComClient.SendRecvAckWithTimout(message, buffer, ToTimeout(timeout), id);
      return {r.code, r.bytes, 0};
    }
    // Without answer listening a heartbeat is a write only.
    return {ComClient.SendNotWaitAck(message, id), 0, 0};
  };
  // Any answer counts (the answer check only writes an unknown answer to the
  // log, and only when answers are listened for).
  auto ack = [&](std::span<const char> buffer) {
    return !plugin.getCurrentConfig().RecvComHeartbeatAck || isHBAckVaild(buffer);
  };
  HeartbeatRun run(plugin, std::move(stop), exchange, ack);
  const plugin::HeartbeatResult result = plugin::RunHeartbeatExchange(PlanOf(retries, timeoutSeconds), line, run);
  if (result.answered) return true;
  if (!result.stopped) applog::Error("over max retry");
  return false;
}

int TaviskProtocol::sendHBInSvrMode(Plugin& plugin, std::string_view line, int retries,
                                    int64_t timeoutSeconds, std::stop_token stop) {
  auto exchange = [&](std::string_view message, std::span<char> buffer, int64_t timeout,
                      cmslink::MessageId id) -> plugin::LinkExchange {
    const cmslink::Exchange r = TCPServer.SendRecvAckWithTimout(message, buffer, ToTimeout(timeout), id);
    return {r.code, r.bytes, 0};
  };
  HeartbeatRun run(plugin, std::move(stop), exchange, [](std::span<const char> b) { return isHBAckVaild(b); });
  const plugin::HeartbeatResult result = plugin::RunHeartbeatExchange(PlanOf(retries, timeoutSeconds), line, run);
  if (result.answered) return 0;
  if (result.stopped) return 1;
  return static_cast<int>(result.lastCode);
}

void TaviskProtocol::handleClientHB(Plugin& plugin, std::stop_token stop) {
  applog::Slow("handleClientHB enter");
  auto working = [&] { return !plugin.isCurrentStateStopOrRest() && !stop.stop_requested(); };
  auto pause = [&] { return plugin.waitWhileWorking(seconds(1), stop); };
  while (working()) {
    const Config config = plugin.getCurrentConfig();
    const LinkKind link = SelectLink(config);
    const bool connected = link == LinkKind::kClient   ? plugin.MultiTCPClient.GetCurrentConInfo().connected
                           : link == LinkKind::kSerial ? ComClient.IsConnected()
                                                       : false;
    if (!connected) {
      // A serial line that is down (unplugged, or its reopen failed) is
      // opened again every second, as a server port that does not listen is.
      if (link == LinkKind::kSerial) {
        if (ComClient.Reset()) {
          applog::Slow("serial reopened");
          continue;
        }
        if (!pause()) break;
        continue;
      }
      // The client pair is restored by its own supervisor: wait for it (or
      // for other settings).
      auto stillDown = [&] {
        const LinkKind now = SelectLink(plugin.getCurrentConfig());
        return now == link && (now != LinkKind::kClient || !plugin.MultiTCPClient.GetCurrentConInfo().connected);
      };
      if (!WaitForChange(plugin, stop, stillDown, [&] { return plugin.MultiTCPClient.ConStateChangedToken(); })) break;
      continue;
    }
    const int64_t interval = getInterval(config);
    if (interval == 0) {
      // A serial line is looked at every second (it is reopened above when
      // it went down); the client pair tells when it changes.
      if (link == LinkKind::kSerial) {
        if (!pause()) break;
        continue;
      }
      auto off = [&] {
        const Config now = plugin.getCurrentConfig();
        return getInterval(now) == 0 && SelectLink(now) == link && plugin.MultiTCPClient.GetCurrentConInfo().connected;
      };
      if (!WaitForChange(plugin, stop, off, [&] { return plugin.MultiTCPClient.ConStateChangedToken(); })) break;
      continue;
    }
    const std::optional<std::string> line = makeHBMsg(plugin);
    if (!line) {
      applog::Error("makeHBMsg fail!");
      if (!pause()) break;
      continue;
    }
    if (sendWaitACKLimitRetray(plugin, *line, 2, config.ResponseTimeout, stop)) {
      const WaitEnd waited = WaitInterval(plugin, interval, stop);
      if (waited == WaitEnd::kStopped) break;
      if (waited == WaitEnd::kChanged) applog::Slow("HB Interval changed");
      continue;
    }
    applog::Slow("handleHB err begin");
    if (SelectLink(plugin.getCurrentConfig()) == LinkKind::kSerial) {
      (void)ComClient.MarkTransportFail();
      (void)ComClient.Reset();
    } else {
      (void)plugin.MultiTCPClient.NotifyConAbnormal();
    }
    const WaitEnd waited = WaitInterval(plugin, interval, stop);
    if (waited == WaitEnd::kStopped) break;
    if (waited == WaitEnd::kChanged) applog::Slow("HB changed");
    applog::Slow("handleHB err over");
  }
  applog::Slow("STATE_STOPED handleHB leave!");
}

void TaviskProtocol::handleServerHB(Plugin& plugin, std::stop_token stop) {
  applog::Slow("handleServerHB enter");
  auto working = [&] { return !plugin.isCurrentStateStopOrRest() && !stop.stop_requested(); };
  auto pause = [&] { return plugin.waitWhileWorking(seconds(1), stop); };
  auto portChanged = [&] { return TCPServer.PortStateChangedToken(); };
  while (working()) {
    switch (TCPServer.GetPortState()) {
      case cmslink::TCPServer::kPortClosed:
        // Retried every second, heartbeats on or off, until the port opens.
        (void)TCPServer.Stop();
        if (TCPServer.Start()) {
          applog::Slow("HB to Restart ok!");
          continue;
        }
        if (!pause()) break;
        continue;
      case cmslink::TCPServer::kPortConnected: {
        const Config config = plugin.getCurrentConfig();
        const int64_t interval = getInterval(config);
        if (interval == 0) {
          auto off = [&] {
            return getInterval(plugin.getCurrentConfig()) == 0 &&
                   TCPServer.GetPortState() == cmslink::TCPServer::kPortConnected;
          };
          if (!WaitForChange(plugin, stop, off, portChanged)) break;
          continue;
        }
        const std::optional<std::string> line = makeHBMsg(plugin);
        if (!line) {
          applog::Error("makeHBMsg fail!");
          if (!pause()) break;
          continue;
        }
        const int ret = sendHBInSvrMode(plugin, *line, 2, config.ResponseTimeout, stop);
        if (ret == 0) {
          if (WaitInterval(plugin, interval, stop) == WaitEnd::kStopped) break;
          continue;
        }
        // A CMS that leaves the heartbeat unanswered is dropped at once, so
        // that the next one to dial in (the real CMS redialling) is served.
        applog::Error("handleHB fail, Ret:{}", ret);
        TCPServer.ResetCons();
        const WaitEnd waited = WaitInterval(plugin, interval, stop);
        if (waited == WaitEnd::kStopped) break;
        if (waited == WaitEnd::kChanged) applog::Slow("HB changed");
        continue;
      }
      default:
        // No CMS yet: look again in a second. Taking a new connection at
        // once would let the heartbeat go ahead of an alarm that waits for
        // its next attempt, every time the CMS dials in.
        if (!pause()) break;
        continue;
    }
    break;  // a pause or wait saw the stop
  }
  applog::Slow("STATE_STOPED handleHB leave!");
}

}  // namespace tavisk
