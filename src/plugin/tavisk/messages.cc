// Sur-Gard lines of the plugin object: built from the current settings, the
// CMS account and the event-code table; the answer checks.
#include "common/applog.h"
#include "plugin/event_text.h"
#include "plugin/log_records.h"
#include "plugin/tavisk/cms_allow_list.h"
#include "plugin/tavisk/surgard_lines.h"
#include "plugin/tavisk/tavisk_protocol.h"

namespace tavisk {

// Reads the Contact ID part of the event from its SIA message data through the plugin's table
// lookup, then builds the line from it; a failed lookup logs the data and gives nullopt without
// building anything.
std::optional<AlarmMessage> TaviskProtocol::makeAlarmMsg(Plugin& plugin,
                                                         const types::PluginEventData& event) {
  const std::string& messageData = event.SIAEvent.MessageData;
  types::CIDEvent cid;
  if (!plugin.getCIDEventInfo(messageData, &cid)) {
    applog::Error("getCIDEventInfo fail from msgdata:{}", messageData);
    return std::nullopt;
  }
  return makeAlarmMsg(plugin, event, cid);
}

AlarmMessage TaviskProtocol::makeAlarmMsg(Plugin& plugin, const types::PluginEventData& event,
                                          const types::CIDEvent& cid) {
  // The receiver and line numbers are read from one shared settings snapshot, so both come from
  // the same version even if the settings change meanwhile.
  const std::shared_ptr<const Config> config = plugin.currentConfig();
  // The account is chosen by plugin::AccountFor from the event's device id and the CMS account in
  // the plugin's dynamic info.
  const std::string account = plugin::AccountFor(event.DeviceId, plugin.cmsDynamicInfo()->AccountID);
  AlarmMessage out;
  out.line = AlarmLine({.receiverNum = config->ReciverNum,
                        .lineNum = config->LineNum,
                        .account = account,
                        .cidCode = cid.CIDCode,
                        .area = cid.Area,
                        .zone = cid.Zone});
  // The bare code is kept beside the line so the event code can be reported without parsing the
  // line.
  out.cidCode = cid.CIDCode;
  // Prefix and line are written joined as one record in the slow category.
  plugin::WriteJoined(applog::Category::kSlow, {"AlarmMsg:", out.line});
  return out;
}

std::optional<std::string> TaviskProtocol::makeHBMsg(Plugin& plugin) {
  // A full copy of the settings, so compatibility and receiver number are read from the same
  // version.
  const Config config = plugin.getCurrentConfig();
  std::optional<std::string> line = HeartbeatLine(config.Compatibility, config.ReciverNum);
  // Only the compatibility texts MLR2 and MLR2000 yield a line; any other text, empty included, is
  // logged and the nullopt passed on.
  if (!line) applog::Error("invaild CompatibilityType:{}", config.Compatibility);
  return line;
}

// The empty string stands for failure here because the client pair's heartbeat callback returns a
// plain string.
std::string TaviskProtocol::makeHBMsgContent(Plugin& plugin) { return makeHBMsg(plugin).value_or(""); }

bool TaviskProtocol::isAckVaild(std::span<const char> buffer) {
  // One ACK byte anywhere in the buffer is enough, so a zero-filled tail or bytes before it do not
  // matter.
  if (HasAck(buffer)) return true;
  // The byte list is built only when error logging is enabled, sparing the formatting otherwise.
  if (applog::Enabled(applog::Category::kError)) applog::Error("ack error :{}", ByteList(buffer));
  return false;
}

bool TaviskProtocol::isHBAckVaild(std::span<const char> buffer) {
  // A heartbeat answer never fails the heartbeat; a missing ACK is only noted, and only when the
  // slow category is enabled.
  if (!HasAck(buffer) && applog::Enabled(applog::Category::kSlow)) {
    applog::Slow("HB ack unkonw :{}", ByteList(buffer));
  }
  return true;
}

std::string TaviskProtocol::parseEventData(const types::PluginEventData& event) {
  return plugin::EventSummary(event);
}

void TaviskProtocol::initTCPMulti(Plugin& plugin) {
  // Probes of the client pair are judged by the same ACK rule as alarm answers.
  plugin.MultiTCPClient.AttachDetectCallback([](std::span<const char> buffer) { return verifyHBAck(buffer); });
  // The callback captures this and plugin by reference, so both must outlive the client pair's use
  // of it.
  plugin.MultiTCPClient.AttachMakeHBCallback([this, &plugin] { return makeHBMsgContent(plugin); });
  // On the serial line answers are counted off one by one, each to its line.
  ComClient.SetAnswerFraming(AnswerLength);
  // Only a CMS the local allow list names (when there is one) is served.
  TCPServer.SetAdmission([](const std::string& remote) { return AdmitCms(remote); });
}

}  // namespace tavisk
