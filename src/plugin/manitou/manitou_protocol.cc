/*
 * Connects the Manitou protocol to the plugin object's hooks. Init gives the multi-link TCP client
 * its heartbeat packet and acknowledgement test, OnStarted and OnStopped start and stop the media
 * worker, and the settings form is built and checked through manitou_form.
 */
#include "plugin/manitou/manitou_protocol.h"

#include "common/applog.h"
#include "plugin/manitou/manitou_form.h"

namespace manitou {

ManitouProtocol::ManitouProtocol(common::Clock& clock, std::unique_ptr<MediaDownloader> downloader)
    : worker_(clock, std::move(downloader)) {}

void ManitouProtocol::Init(Plugin& plugin) {
  // initTCPMulti: the supervisor probes links with the heartbeat packet and
  // takes an answer holding "Ack" as a pass.
  plugin.MultiTCPClient.AttachDetectCallback(
      [](std::span<const char> answer) { return verifyHBAck(answer); });
  plugin.MultiTCPClient.AttachMakeHBCallback([] { return makeHBMsg(); });
}

void ManitouProtocol::OnStarted(Plugin& plugin) { (void)worker_.Start(plugin.MultiTCPClient); }

void ManitouProtocol::OnStopped(Plugin&) {
  (void)worker_.Stop();
  applog::Slow("plugin wait picvideo handler over");
}

rilko::CallResult ManitouProtocol::parserProtocolParams(Plugin&, const std::string& text,
                                                        const Config& submitted, const Config& current) {
  std::string error;
  std::optional<std::string> form = BuildManitouForm(text, submitted, current, &error);
  // A form that cannot be built gives empty text with the error.
  if (!form) return {"", error};
  return {std::move(*form), ""};
}

std::vector<form::SettingLimit> ManitouProtocol::SettingLimits(const Config& settings) {
  // Passes `settings` as both submitted and current with no text, so the limits are read without
  // checking anything.
  return form::SettingLimitsOf(BuildManitouControls("", settings, settings));
}

}  // namespace manitou
