// DC-09 messages of the plugin object: builders over the current settings, the
// message counter, the key, the time stamp and local media addresses.
#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "common/applog.h"
#include "common/crc16.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/log_text.h"
#include "plugin/event_code_handler.h"
#include "plugin/log_records.h"
#include "plugin/message_data.h"
#include "plugin/pomerin/pomerin_protocol.h"
#include "types/json.h"

namespace pomerin {
namespace {

// The path that marks a local-storage media address; IsLocalStorageUri only accepts it after a
// scheme, never at position 0.
constexpr std::string_view kLocalStoragePath = "/v1/storage/local/media";

// Copies only the six framing fields, so each builder works from one snapshot of the config rather
// than the live one.
FrameSettings SettingsOf(const Config& config) {
  FrameSettings s;
  s.IDToken = config.IDToken;
  s.EncryptionType = config.EncryptionType;
  s.EncryptionKey = config.EncryptionKey;
  s.ReciverNumEnable = config.ReciverNumEnable;
  s.ReciverNum = config.ReciverNum;
  s.LineNum = config.LineNum;
  return s;
}

// The text of an optional field, empty when absent.
std::string_view TextOf(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}

}  // namespace

// Strips only trailing NUL bytes and keeps NULs inside the text: "ACK\0\0" becomes "ACK", and a
// buffer of NULs only becomes an empty string.
std::string ReceivedText(std::span<const char> buffer) {
  size_t end = buffer.size();
  while (end > 0 && buffer[end - 1] == '\0') --end;
  return std::string(buffer.data(), end);
}

bool IsLocalStorageUri(std::string_view uri) {
  size_t path = uri.find(kLocalStoragePath);
  if (path == std::string_view::npos || path == 0) return false;
  size_t scheme = uri.find("://");
  return scheme != std::string_view::npos && scheme > 0 && scheme < path;
}

// Replaces only the host with localIp and keeps the scheme, the port text and everything from the
// storage path onward. A URI that is not local comes back unchanged with an empty error.
std::string RewriteLocalMediaUri(std::string_view uri, std::string_view localIp, std::string* error) {
  error->clear();
  if (!IsLocalStorageUri(uri)) return std::string(uri);
  size_t path = uri.find(kLocalStoragePath);
  size_t hostStart = uri.find("://") + 3;
  std::string_view authority = uri.substr(hostStart, path - hostStart);
  std::string_view port;
  // A bracketed host such as "[::1]:80" takes its port after "]:", and a plain host takes it after
  // the first colon; an authority without a port sets the error and returns the URI unchanged.
  size_t bracket = authority.find("]:");
  size_t colon = authority.find(':');
  if (bracket != std::string_view::npos && bracket > 0) {
    port = authority.substr(bracket + 2);
  } else if (colon != std::string_view::npos && colon > 0) {
    port = authority.substr(colon + 1);
  } else {
    *error = fmt::format("invaild addr:{}, from uri:{}", authority, uri);
    return std::string(uri);
  }
  return fmt::format("{}{}:{}{}", uri.substr(0, hostStart), localIp, port, uri.substr(path));
}

// Returns a copy with the URL emptied but URLInfo kept; the argument is not changed.
types::PluginEventData WithoutMedia(const types::PluginEventData& event) {
  types::PluginEventData copy = event;
  if (copy.SIAEvent.URLInfo) copy.SIAEvent.URLInfo->URL = std::string();
  return copy;
}

void PomerinProtocol::Init(Plugin& plugin) {
  Plugin* owner = &plugin;
  // Registers two callbacks on the client, ack detection and heartbeat building. The second
  // captures this and the plugin's address, so both objects must outlive the client's use of it.
  plugin.MultiTCPClient.AttachDetectCallback(
      [](std::span<const char> answer) { return isAckVaild(answer); });
  plugin.MultiTCPClient.AttachMakeHBCallback([this, owner] { return makeHBMsg(*owner); });
}

std::string PomerinProtocol::getMsgSeqNum(Plugin& plugin) {
  // The counter is advanced under MsgMutex, so concurrent builders, heartbeats included, each get
  // a distinct number.
  std::unique_lock lock(plugin.MsgMutex);
  SeqNum = NextSeqNum(SeqNum);
  return FormatSeqNum(SeqNum);
}

std::string PomerinProtocol::doCRC16(std::string_view text) { return common::Crc16ArcHex(text); }

std::string PomerinProtocol::getRandStrbyLen(size_t count) {
  return common::RandomString(count, kPadAlphabet);
}

// Returns the key with true only when ParseAesKey succeeds; a bad type or a bad key is logged,
// without the key text, and gives an empty key with false.
std::pair<std::string, bool> PomerinProtocol::getEncryptKey(const FrameSettings& settings) {
  std::string key;
  switch (ParseAesKey(settings, &key)) {
    case KeyResult::kOk:
      return {key, true};
    case KeyResult::kBadType:
      applog::Error("invaild EncryptionType:{}", settings.EncryptionType);
      break;
    case KeyResult::kBadKey:
      applog::Error("invaild key");
      break;
  }
  return {"", false};
}

std::string PomerinProtocol::formatEventUTCTime(Plugin& plugin, const types::PluginEventData& event) {
  const types::SIAEventData& s = event.SIAEvent;
  int64_t realUtc = s.RealUTC.value_or(0);
  // A non-zero RealUTC is used as it is; 0 or an absent value falls back to the current clock
  // time, with device details logged.
  if (realUtc != 0) return FormatStamp(realUtc);
  std::string machine, uuid;
  if (s.DeviceInfo) {
    machine = s.DeviceInfo->MachineName.value_or("");
    uuid = s.DeviceInfo->DevUUID.value_or("");
  }
  applog::Slow("realutc invaild ,need use current time, event : {},{},{},{},{},{}.", machine, uuid,
               s.UTC, realUtc, s.MessageData, s.Description.value_or(""));
  return FormatStamp(plugin.clock().NowUnix());
}

bool PomerinProtocol::getDCSEventInfo(std::string_view messageData, types::DCSEvent* event) {
  plugin::MessageDataParts parts;
  if (!plugin::ParseMessageData(messageData, &parts)) return false;
  // Only message keys beginning with '1' or '3' are accepted; the output event is written only
  // after the DCS code lookup succeeds.
  if (parts.key[0] != '1' && parts.key[0] != '3') {
    applog::Error("invaild message data:{}", messageData);
    return false;
  }
  std::string code;
  if (plugin::GetEventCodeHandlerInstance().GetEventForDCSCode(parts.key, &code) !=
      plugin::CodeLookup::kFound) {
    applog::Error("get DCS fail, {}", parts.key);
    return false;
  }
  // Both qualifiers (new event and restore) are sent with the action "N".
  event->EventAction = "N";
  event->DCSCode = code;
  event->Area = parts.area;
  event->Zone = parts.zone;
  return true;
}

std::string PomerinProtocol::amendEventUri(Plugin& plugin, std::string_view uri) {
  // Only local-storage addresses are rewritten, using the local IP of the current connection; with
  // no connection, or an address the rewrite cannot parse, the original address is kept.
  if (uri.empty() || !IsLocalStorageUri(uri)) return std::string(uri);
  auto [connected, localIp] = plugin.MultiTCPClient.GetCurrentConLocalInfo();
  if (!connected) {
    applog::Error("current Connect error, not change uri ip");
    return std::string(uri);
  }
  std::string error;
  std::string out = RewriteLocalMediaUri(uri, localIp, &error);
  if (!error.empty()) applog::Error("{}", error);
  return out;
}

std::string PomerinProtocol::makeHBMsg(Plugin& plugin) {
  FrameSettings settings = SettingsOf(*plugin.currentConfig());
  std::string account = plugin.cmsDynamicInfo()->AccountID;
  // Each heartbeat takes the next sequence number from the same counter as the alarms.
  return HeartbeatFrame(getMsgSeqNum(plugin), settings, account);
}

BuiltMessage PomerinProtocol::makeAlarmMsg(Plugin& plugin, const types::PluginEventData& event) {
  return makeAlarmMsg(plugin, *plugin.currentConfig(), event);
}

BuiltMessage PomerinProtocol::makeAlarmMsg(Plugin& plugin, const Config& config,
                                           const types::PluginEventData& event) {
  // One copy of the settings per message, so a message never mixes two.
  const FrameSettings settings = SettingsOf(config);
  // The DCS format and the encryption are chosen from the settings here; the four builders below
  // fix them instead.
  return buildAlarm(plugin, event, settings, IsDcs(settings), WantsEncryption(settings));
}

BuiltMessage PomerinProtocol::makeUnencryptCIDMsg(Plugin& plugin, const types::PluginEventData& event) {
  return buildAlarm(plugin, event, SettingsOf(*plugin.currentConfig()), false, false);
}
BuiltMessage PomerinProtocol::makEncryptCIDMsg(Plugin& plugin, const types::PluginEventData& event) {
  return buildAlarm(plugin, event, SettingsOf(*plugin.currentConfig()), false, true);
}
BuiltMessage PomerinProtocol::makeUnencryptDCSMsg(Plugin& plugin, const types::PluginEventData& event) {
  return buildAlarm(plugin, event, SettingsOf(*plugin.currentConfig()), true, false);
}
BuiltMessage PomerinProtocol::makEncryptDCSMsg(Plugin& plugin, const types::PluginEventData& event) {
  return buildAlarm(plugin, event, SettingsOf(*plugin.currentConfig()), true, true);
}

// Returns a default BuiltMessage when the code lookup fails, and kEncryptFailed when the key or
// the encryption fails.
BuiltMessage PomerinProtocol::buildAlarm(Plugin& plugin, const types::PluginEventData& event,
                                         const FrameSettings& settings, bool dcs, bool encrypted) {
  const types::SIAEventData& s = event.SIAEvent;
  AlarmParts parts;
  parts.account = AccountFor(event.DeviceId, plugin.cmsDynamicInfo()->AccountID);
  if (dcs) {
    types::DCSEvent code;
    if (!getDCSEventInfo(s.MessageData, &code)) {
      applog::Error("getDCSEventInfo fail from msgdata:{}", s.MessageData);
      return {};
    }
    parts.data = DcsData(code.EventAction, code.DCSCode, code.Area, code.Zone);
  } else {
    types::CIDEvent code;
    if (!plugin.getCIDEventInfo(s.MessageData, &code)) {
      applog::Error("getCIDEventInfo fail from msgdata:{}", s.MessageData);
      return {};
    }
    parts.data = CidData(code.CIDCode, code.Area, code.Zone);
  }

  std::string_view areaName;
  // Only the first area's name goes into the message.
  if (s.AreaInfo && !s.AreaInfo->empty()) areaName = TextOf(s.AreaInfo->front().Name);
  const std::string_view userName = s.UserInfo ? TextOf(s.UserInfo->Name) : std::string_view();
  const std::string_view channelName =
      s.ChannelInfo ? TextOf(s.ChannelInfo->Name) : std::string_view();
  const std::string_view url = s.URLInfo ? TextOf(s.URLInfo->URL) : std::string_view();
  std::string media;
  // Media goes into the extended blocks only when the URL is non-empty and picture and video
  // forwarding is open, and a local-storage address is rewritten first.
  if (!url.empty() && plugin.isPicVideoOpen()) media = amendEventUri(plugin, url);
  parts.blocks = ExtendedBlocks(areaName, userName, channelName, media);
  parts.stamp = formatEventUTCTime(plugin, event);

  std::string frame;
  std::string seq;
  if (!encrypted) {
    seq = getMsgSeqNum(plugin);
    frame = PlainAlarmFrame(dcs, seq, settings, parts);
  } else {
    std::string text = EncryptedPlainText(parts);
    // The pad length is derived from the plaintext length before the key is checked.
    std::string pad = getRandStrbyLen(PadLength(text.size()));
    auto [key, ok] = getEncryptKey(settings);
    if (!ok) {
      applog::Error("make EncrypMsg get key fail");
      return {"", "", BuildResult::kEncryptFailed};
    }
    std::string hex, error;
    if (!EncryptHex(key, pad, text, &hex, &error)) {
      applog::Error("make EncrypMsg AesEncrypt fail");
      return {"", "", BuildResult::kEncryptFailed};
    }
    applog::Slow("after encry:{}", hex);
    // The sequence number is taken only after encryption succeeds, so a failed build uses up no
    // number.
    seq = getMsgSeqNum(plugin);
    frame = EncryptedAlarmFrame(dcs, seq, settings, parts.account, hex);
  }
  // A media address may hold anything; the log shows such frames in Base64,
  // with the address's user and password hidden.
  if (media.empty()) {
    // A frame without media is logged as it is.
    plugin::WriteJoined(applog::Category::kSlow, {"AlarmMsg:", frame});
  } else if (applog::Enabled(applog::Category::kSlow)) {
    applog::Slow("AlarmMsg:{}", common::Base64Encode(common::HideUrlCredentials(frame)));
  }
  return {std::move(frame), std::move(seq), BuildResult::kBuilt};
}

}  // namespace pomerin
