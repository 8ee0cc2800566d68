#pragma once
// Building blocks of the plugin object's configuration methods, written once
// for every plugin's settings record: the merge of submitted settings by
// quoted key, the shared settings checks, the conversion of settings of the
// earlier protocol-independent format, and the redaction of settings before
// they are logged. Pure apart from log records; thread-safe.

#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/applog.h"
#include "plugin/form/setting_limits.h"
#include "types/config_records.h"
#include "types/json.h"

namespace plugin {

// Codes of the settings check (numbers of the shared error-text table).
inline constexpr int kVerifyOk = 0;
inline constexpr int kVerifyInvalidKey = 302;
inline constexpr int kVerifyPortOccupied = 303;
inline constexpr int kVerifyLoopbackAddress = 311;
inline constexpr int kVerifySameMainAndBack = 312;

// Copies into `*current` every field of `decoded` whose key appears in `text`
// enclosed in double quotes (a plain text search); other fields keep their
// value. So a partial text changes only the fields it names.
template <typename ConfigT>
void MergeQuotedKeys(std::string_view text, const ConfigT& decoded, ConfigT* current) {
  static constexpr auto kTable = JsonFields(static_cast<const ConfigT*>(nullptr));
  std::apply(
      [&](const auto&... field) {
        ((types::json::HasQuotedKey(text, field.key)
              ? void(current->*(field.member) = decoded.*(field.member))
              : void()),
         ...);
      },
      kTable.fields);
}

// The keys of a settings record, in record order.
template <typename ConfigT>
[[nodiscard]] std::vector<std::string_view> SettingKeys() {
  static constexpr auto kTable = JsonFields(static_cast<const ConfigT*>(nullptr));
  std::vector<std::string_view> keys;
  std::apply([&](const auto&... field) { (keys.push_back(field.key), ...); }, kTable.fields);
  return keys;
}

// The feedback of Config on submitted settings `text` (their JSON): one error
// record for every member whose name is none of `keys` letter for letter
// ("setting <name> is not a setting of this plugin; ignored", naming the key
// meant when only the letter case differs: the merge takes letter-for-letter
// keys only), and one for every value that `limits` do not allow, with the
// limit ("setting <name> is <value>, outside the form's range <min> to
// <max>; taken as given", "... not one of the form's choices <a, b>", "...
// which the form's rule <pattern> refuses (<message>)", "... <n> characters
// long, more than the form's <max>"). A secret's value is never written;
// names and values are quoted as JSON and cut to 64 characters. Logs nothing
// for a text that is not a JSON object, and changes nothing.
void LogSettingsFeedback(std::string_view text, std::span<const std::string_view> keys,
                         std::span<const form::SettingLimit> limits);

// True when `key` is 32 hexadecimal digits (either case).
[[nodiscard]] bool IsAesKeyText(std::string_view key);

// The shared settings checks, first code that applies:
// 302 settings with an encryption key: type exactly "AES" and the key not 32
//     hex digits (error record "invaild EncryptionKey", never the key);
// 311 TCP client mode (mode 1, transforwardMode 0) with address, or the
//     enabled secondary address, exactly "127.0.0.1" or "::1";
// 312 same mode, secondary enabled, same address text and same port (slow
//     record "check same main:<a>, <p>; back:<a>,<p>").
template <typename ConfigT>
[[nodiscard]] int CheckSharedProtocolParams(const ConfigT& c) {
  if constexpr (requires { c.EncryptionType; c.EncryptionKey; }) {
    if (c.EncryptionType == "AES" && !IsAesKeyText(c.EncryptionKey)) {
      applog::Error("invaild EncryptionKey");
      return kVerifyInvalidKey;
    }
  }
  auto isLoopback = [](const std::string& address) {
    return address == "127.0.0.1" || address == "::1";
  };
  if (c.Mode == 1 && c.TransforwardMode == 0) {
    if (isLoopback(c.Address)) return kVerifyLoopbackAddress;
    if (c.SecondaryEnable) {
      if (isLoopback(c.SecondaryAddress)) return kVerifyLoopbackAddress;
      if (c.Address == c.SecondaryAddress && c.Port == c.SecondaryPort) {
        applog::Slow("check same main:{}, {}; back:{},{}", c.Address, c.Port, c.SecondaryAddress,
                     c.SecondaryPort);
        return kVerifySameMainAndBack;
      }
    }
  }
  return kVerifyOk;
}

// The plugin's settings made from settings of the earlier format: all-zero,
// then the fields the plugin's record has are copied, the secondary receiver
// is off with port 2024, and the COM heartbeat answer flag is false.
template <typename ConfigT>
[[nodiscard]] ConfigT ConvertOldConfig(const types::CmsConfig& old) {
  ConfigT c{};
  if constexpr (requires { c.IDToken; }) c.IDToken = old.IDToken;
  if constexpr (requires { c.Compatibility; }) c.Compatibility = old.Compatibility;
  c.Mode = old.Mode;
  c.TransforwardMode = old.TransforwardMode;
  c.ConnectionType = old.ConnectionType;
  c.Address = old.Address;
  c.Port = old.Port;
  c.SecondaryEnable = false;
  c.SecondaryAddress = "";
  c.SecondaryPort = 2024;
  if constexpr (requires { c.EncryptionType; }) c.EncryptionType = old.EncryptionType;
  if constexpr (requires { c.EncryptionKey; }) c.EncryptionKey = old.EncryptionKey;
  if constexpr (requires { c.ReciverNum; }) c.ReciverNum = old.ReciverNum;
  if constexpr (requires { c.ReciverNumEnable; }) c.ReciverNumEnable = old.ReciverNumEnable;
  c.LineNum = old.LineNum;
  c.RetransmissionTimes = old.RetransmissionTimes;
  c.ResponseTimeout = old.ResponseTimeout;
  c.HeartbeatEnable = old.HeartbeatEnable;
  c.Interval = old.Interval;
  if constexpr (requires { c.SerialPort; }) {
    c.SerialPort = old.SerialPort;
    c.SerialBaudRate = old.SerialBaudRate;
    c.SerialDataBits = old.SerialDataBits;
    c.SerialStopBits = old.SerialStopBits;
    c.SerialParity = old.SerialParity;
  }
  if constexpr (requires { c.RecvComHeartbeatAck; }) c.RecvComHeartbeatAck = false;
  return c;
}

// Placeholder logged instead of a Config argument that cannot be redacted.
inline constexpr std::string_view kUnreadableConfigPlaceholder = "<unreadable config, not logged>";

// How deep the texts of a Config argument may nest for RedactConfigArgument.
// Settings records are a few levels deep; the bound keeps the redaction's
// recursive walk small enough for a call thread's stack whatever arrives.
inline constexpr size_t kMaxRedactDepth = 100;

// The text to log for a Config argument: the argument with the value of every
// member named "encryptionKey" (any letter case, as the decoder matches keys)
// inside the Base64 pluginConfigValue of its Value blanked, re-encoded. An
// argument that does not decode all the way, or any of whose JSON texts nests
// arrays and objects deeper than kMaxRedactDepth, gives
// kUnreadableConfigPlaceholder, so that no form of a key can reach the log.
[[nodiscard]] std::string RedactConfigArgument(std::string_view argument);

}  // namespace plugin
