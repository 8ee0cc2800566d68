#pragma once
// Configuration records the converter service sends through Config: the
// forwarding rules (TransConfig), the current CMS configuration
// (CmsDynamicConfig) and the earlier protocol-independent CMS configuration
// (CmsConfig), plus the Config argument itself (ConfigReq).
//
// Thread safety: plain data, no internal synchronisation.

#include <cstdint>
#include <string>

#include "types/json_fields.h"

namespace types {

// Which event classes are forwarded.
struct TransConfig {
  bool Alarm = false;
  bool Fault = false;
  bool Operation = false;
  bool ArmingDisArming = false;
  bool VideoReview = false;              // pictures and videos are forwarded
  bool AlarmForwardImmediately = false;  // a two-step alarm goes out before its media
};

constexpr auto JsonFields(const TransConfig*) {
  using T = TransConfig;
  return json::Fields("TransConfig", json::Field{"alarm", &T::Alarm}, json::Field{"fault", &T::Fault},
                      json::Field{"operation", &T::Operation},
                      json::Field{"armingDisArming", &T::ArmingDisArming},
                      json::Field{"videoReview", &T::VideoReview},
                      json::Field{"alarmForwardImmediately", &T::AlarmForwardImmediately});
}

// The current CMS configuration as the service hands it over.
struct CmsDynamicConfig {
  bool Enable = false;
  std::string AccountID;
  std::string Protocol;
  std::string PluginConfigValue;  // the plugin's protocol settings: JSON in standard Base64
};

constexpr auto JsonFields(const CmsDynamicConfig*) {
  using T = CmsDynamicConfig;
  return json::Fields("CmsDynamicConfig", json::Field{"enable", &T::Enable},
                      json::Field{"accountID", &T::AccountID}, json::Field{"protocol", &T::Protocol},
                      json::Field{"pluginConfigValue", &T::PluginConfigValue});
}

// The CMS configuration of the earlier, protocol-independent format.
struct CmsConfig {
  bool Enable = false;
  std::string AccountID;
  bool HeartbeatEnable = false;
  int64_t Interval = 0;
  bool RecvComHeartbeatAck = false;
  int64_t RetransmissionTimes = 0;
  int64_t ResponseTimeout = 0;
  std::string Protocol;
  std::string IDToken;
  std::string Compatibility;
  std::string ReciverNum;
  bool ReciverNumEnable = false;
  std::string LineNum;
  int64_t Mode = 0;
  int64_t TransforwardMode = 0;
  int64_t ConnectionType = 0;
  std::string Address;
  int64_t Port = 0;
  std::string EncryptionType;
  std::string EncryptionKey;
  std::string SerialPort;
  int64_t SerialBaudRate = 0;
  int64_t SerialDataBits = 0;
  float SerialStopBits = 0;
  std::string SerialParity;
};

constexpr auto JsonFields(const CmsConfig*) {
  using T = CmsConfig;
  return json::Fields(
      "CmsConfig", json::Field{"enable", &T::Enable}, json::Field{"accountID", &T::AccountID},
      json::Field{"heartbeatEnable", &T::HeartbeatEnable}, json::Field{"interval", &T::Interval},
      json::Field{"recvComHeartbeatAck", &T::RecvComHeartbeatAck},
      json::Field{"retransmissionTimes", &T::RetransmissionTimes},
      json::Field{"responseTimeout", &T::ResponseTimeout}, json::Field{"protocol", &T::Protocol},
      json::Field{"idToken", &T::IDToken}, json::Field{"compatibility", &T::Compatibility},
      json::Field{"reciverNum", &T::ReciverNum}, json::Field{"reciverNumEnable", &T::ReciverNumEnable},
      json::Field{"lineNum", &T::LineNum}, json::Field{"mode", &T::Mode},
      json::Field{"transforwardMode", &T::TransforwardMode},
      json::Field{"connectionType", &T::ConnectionType}, json::Field{"address", &T::Address},
      json::Field{"port", &T::Port}, json::Field{"encryptionType", &T::EncryptionType},
      json::Field{"encryptionKey", &T::EncryptionKey}, json::Field{"serialPort", &T::SerialPort},
      json::Field{"serialBaudRate", &T::SerialBaudRate},
      json::Field{"serialDataBits", &T::SerialDataBits},
      json::Field{"serialStopBits", &T::SerialStopBits},
      json::Field{"serialParity", &T::SerialParity});
}

// The argument of Config: ConfigType "transConfig" or "cmsDynamicConfig", and
// the JSON text of the matching record.
struct ConfigReq {
  std::string ConfigType;
  std::string Value;
};

constexpr auto JsonFields(const ConfigReq*) {
  using T = ConfigReq;
  return json::Fields("ConfigReq", json::Field{"ConfigType", &T::ConfigType},
                      json::Field{"Value", &T::Value});
}

}  // namespace types
