#pragma once
// What each plugin supplies to the shared plugin object: its identity, its
// event handling, its heartbeat task, its settings form and checks, and the
// links beyond the primary/secondary TCP client pair that it starts and
// stops. Everything else (state machine, remote methods, configuration
// intake, pending table, loop flag, abnormal counter) is the plugin object's.
//
// Every hook gets the plugin object it belongs to. The plugin object owns its
// Protocol for the life of the process.
//
// Thread safety: hooks are called from remote-call threads concurrently
// (handleEvent from several Notify calls at once, the settings hooks at any
// time) and HeartbeatTask from the heartbeat thread; an implementation keeps
// its own state thread-safe. Start and Stop hooks (StartLinks, StopLinks,
// OnStarted, OnStopped) are never called concurrently with each other.

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/form/setting_limits.h"
#include "plugin/pending_events.h"
#include "rpc/server.h"
#include "types/config_records.h"
#include "types/event_records.h"
#include "types/reply_records.h"

namespace plugin {

template <typename ConfigT>
class PluginObject;

template <typename ConfigT>
class Protocol {
 public:
  using Plugin = PluginObject<ConfigT>;
  virtual ~Protocol() = default;

  // ---- identity ----
  // GetProtocol's "type" ("SIA DC-09", "Manitou", "Sur-Gard").
  [[nodiscard]] virtual std::string_view Type() const = 0;
  // GetProtocol's "version".
  [[nodiscard]] virtual std::string_view Version() const { return "V1.004.0000000.0"; }

  // ---- set-up ----
  // Called once by PluginObject::Init after the default settings are in
  // place: attach the heartbeat maker and answer check to MultiTCPClient.
  virtual void Init(Plugin& plugin) {}

  // ---- events ----
  // Handles one event of a Notify call, in the calling thread; may change the
  // record (status, reason, eventCode, sendTime, other). Returns 1 when the
  // event was handled (sent, or kept for a later step), 0 otherwise. Outside
  // the working state it must refuse the event, leaving the record unchanged.
  virtual int handleEvent(Plugin& plugin, types::InterEventData& event) = 0;

  // ---- heartbeat ----
  // Body of the heartbeat thread that Start runs. Must leave soon after
  // `plugin.isCurrentStateStopOrRest()` becomes true or `stop` is requested
  // (waits through plugin.waitWhileWorking / the plugin's clock with `stop`).
  // A failure that escapes is caught and logged by the plugin object.
  virtual void HeartbeatTask(Plugin& plugin, std::stop_token stop) = 0;

  // ---- links ----
  // Starts the link by the current settings. Default: MultiTCPClient.Start,
  // error record "plugin Start, Client connect fail" when it fails.
  virtual void StartLinks(Plugin& plugin);
  // Stops the link by the current settings; returns Stop's reply (empty on
  // success). Default: MultiTCPClient.Stop ("plugin Stop fail" as reply and
  // error record when it fails), then the slow record "plugin wait client over".
  virtual std::string StopLinks(Plugin& plugin);
  // After Config applied new settings and gave MultiTCPClient its part: hand
  // the rest to other links. `current` is a copy taken after the lock was
  // released. Default: nothing.
  virtual void ConfigureLinks(Plugin& plugin, const ConfigT& current) {}
  // After Config took a transConfig (`value` as received). Default: nothing.
  virtual void OnTransConfig(Plugin& plugin, std::string_view configType, std::string_view value) {}
  // After the cmsDynamicConfig was applied, with the request type and value
  // as received. Default: nothing.
  virtual void OnCmsDynamicConfig(Plugin& plugin, std::string_view configType,
                                  std::string_view value) {}
  // End of Start, after the heartbeat task started. Default: nothing.
  virtual void OnStarted(Plugin& plugin) {}
  // In Stop, after StopLinks and before waiting for the send loops.
  // Default: nothing.
  virtual void OnStopped(Plugin& plugin) {}
  // The records the pending table writes. Default: sizes before and after,
  // and a look-up miss logged.
  [[nodiscard]] virtual PendingLog PendingTableLog() const { return {}; }
  // True when Start discards pending events older than 300 seconds.
  [[nodiscard]] virtual bool ClearsStalePendingOnStart() const { return false; }
  // True when SetEventCodeInfo first writes its argument as a slow record.
  [[nodiscard]] virtual bool LogsEventCodeArgument() const { return false; }

  // ---- settings ----
  // Plugin check of submitted settings run after the shared ones (the key
  // check of settings with an encryption key, the client address checks);
  // 0 when nothing applies. `current` is a copy of the current settings.
  // Default: 0.
  virtual int PostCheckProtocolParams(Plugin& plugin, const ConfigT& submitted,
                                      const ConfigT& current) {
    return 0;
  }
  // What the plugin's form allows for each setting it shows for `settings`
  // (form::SettingLimitsOf over the form's controls), for the settings
  // feedback of Config. Must read nothing outside (no port list) and log
  // nothing. Default: no limits.
  [[nodiscard]] virtual std::vector<form::SettingLimit> SettingLimits(const ConfigT& settings) {
    return {};
  }
  // GetConStateInfo's record. Default: connected/failed texts of
  // MultiTCPClient's current link.
  virtual types::StatusData GetConStateInfo(Plugin& plugin);
  // The settings form: `text` is the submitted JSON, `submitted` the same
  // decoded, `current` a copy of the current settings. Reply: the JSON list
  // of control descriptors, or an error. Default: "null" (no controls).
  virtual rilko::CallResult parserProtocolParams(Plugin& plugin, const std::string& text,
                                                 const ConfigT& submitted, const ConfigT& current) {
    return {"null", ""};
  }
};

}  // namespace plugin
