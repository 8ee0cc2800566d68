#pragma once
// The Sur-Gard plugin's part of the plugin object: its identity, its three
// links (TCP client pair, TCP server, serial port) started, stopped and
// configured by the settings `mode` and `transforwardMode`, the connection
// state texts, and the check that a server port is free. MINIMAL: receiver
// output lines, forwarding and heartbeats are not built yet; while working,
// events come back unhandled (no status), and the heartbeat task only waits
// for Stop.
//
// Thread safety: every hook may run on any thread; the links guard
// themselves; startedLink_ is touched only by Start and Stop, which the
// plugin object runs one at a time.

#include <atomic>
#include <optional>

#include "plugin/plugin_object.h"
#include "plugin/protocol.h"
#include "link/serial_client.h"
#include "plugin/tavisk/tavisk_form.h"
#include "link/tcp_server.h"
#include "types/protocol_config.h"

namespace tavisk {

using Config = types::TaviskProtocolConfig;
using Plugin = plugin::PluginObject<Config>;

// Which link the settings select.
enum class LinkKind : int { kNone = 0, kSerial = 1, kServer = 2, kClient = 3 };
// mode 0 serial; mode 1 with transforwardMode 0 client, otherwise server; any
// other mode none.
LinkKind SelectLink(const Config& settings);

class TaviskProtocol final : public plugin::Protocol<Config> {
 public:
  // The port check used for server settings; IsPortUsed of the link layer by
  // default (tests replace it).
  using PortCheck = std::function<bool(int port)>;
  explicit TaviskProtocol(PortCheck portUsed = cmslink::IsPortUsed) : portUsed_(std::move(portUsed)) {}

  std::string_view Type() const override { return "Sur-Gard"; }
  int handleEvent(Plugin& plugin, types::InterEventData& event) override;
  void HeartbeatTask(Plugin& plugin, std::stop_token stop) override;

  // Starts the link the current settings select; logs a failed start
  // ("plugin ComClient Start fail", "plugin TCPServer Start fail",
  // "plugin TCPClient Start fail") or "unknown type:<mode>".
  void StartLinks(Plugin& plugin) override;
  // Stops the link that Start started (a Config in between does not make
  // Stop turn to a link that never ran). Reply: "" or the failure text;
  // "plugin mode unknown" when Start had no link to start.
  std::string StopLinks(Plugin& plugin) override;
  void ConfigureLinks(Plugin& plugin, const Config& current) override;
  bool ClearsStalePendingOnStart() const override { return true; }
  // 303 when server settings name a port in use, unless the running server
  // settings already use that port.
  int PostCheckProtocolParams(Plugin& plugin, const Config& submitted, const Config& current) override;
  types::StatusData GetConStateInfo(Plugin& plugin) override;
  // The settings form (tavisk_form.h), with the machine's serial ports.
  rilko::CallResult parserProtocolParams(Plugin&, const std::string& text, const Config& submitted,
                                         const Config& current) override {
    std::string error;
    std::optional<std::string> form = BuildTaviskForm(text, submitted, current, SystemPortLister(), &error);
    if (!form) return {"", error};
    return {std::move(*form), ""};
  }

  cmslink::TCPServer TCPServer;
  cmslink::SerialClient ComClient;

 private:
  PortCheck portUsed_;
  std::atomic<LinkKind> startedLink_{LinkKind::kNone};
  std::atomic<int64_t> startedMode_{0};
};

}  // namespace tavisk
