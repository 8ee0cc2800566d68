#pragma once
// The protocol settings of each plugin: the JSON text inside
// `pluginConfigValue`, the argument of GetProtocolParams and
// VerifyProtocolParams. Each plugin has its own field set and order. A
// default-constructed record holds zero values; InitProtocolConfig gives the
// values a plugin starts with.
//
// Thread safety: plain data, no internal synchronisation.

#include <cstdint>
#include <string>

#include "types/json_fields.h"

namespace types {

// Mode: 0 serial port, 1 network. TransforwardMode: 0 TCP client, 1 TCP
// server. ConnectionType: 0 long-lived connection, 1 connection per message.
// RetransmissionTimes below 0: no limit. ResponseTimeout, Interval: seconds.

struct ManitouProtocolConfig {
  int64_t Mode = 0;
  int64_t TransforwardMode = 0;
  int64_t ConnectionType = 0;
  std::string Address;
  int64_t Port = 0;
  bool SecondaryEnable = false;
  std::string SecondaryAddress;
  int64_t SecondaryPort = 0;
  std::string LineNum;
  int64_t RetransmissionTimes = 0;
  int64_t ResponseTimeout = 0;
  bool HeartbeatEnable = false;
  int64_t Interval = 0;
};

constexpr auto JsonFields(const ManitouProtocolConfig*) {
  using T = ManitouProtocolConfig;
  return json::Fields(
      "ProtocolConfig", json::Field{"mode", &T::Mode},
      json::Field{"transforwardMode", &T::TransforwardMode},
      json::Field{"connectionType", &T::ConnectionType}, json::Field{"address", &T::Address},
      json::Field{"port", &T::Port}, json::Field{"secondaryEnable", &T::SecondaryEnable},
      json::Field{"secondaryAddress", &T::SecondaryAddress},
      json::Field{"secondaryPort", &T::SecondaryPort}, json::Field{"lineNum", &T::LineNum},
      json::Field{"retransmissionTimes", &T::RetransmissionTimes},
      json::Field{"responseTimeout", &T::ResponseTimeout},
      json::Field{"heartbeatEnable", &T::HeartbeatEnable}, json::Field{"interval", &T::Interval});
}

struct TaviskProtocolConfig {
  std::string Compatibility;  // "MLR2" or "MLR2000"
  int64_t Mode = 0;
  int64_t TransforwardMode = 0;
  int64_t ConnectionType = 0;
  std::string Address;
  int64_t Port = 0;
  bool SecondaryEnable = false;
  std::string SecondaryAddress;
  int64_t SecondaryPort = 0;
  std::string ReciverNum;
  std::string LineNum;
  int64_t RetransmissionTimes = 0;
  int64_t ResponseTimeout = 0;
  bool HeartbeatEnable = false;
  int64_t Interval = 0;
  std::string SerialPort;
  int64_t SerialBaudRate = 0;
  int64_t SerialDataBits = 0;
  float SerialStopBits = 0;
  std::string SerialParity;
  bool RecvComHeartbeatAck = false;
};

constexpr auto JsonFields(const TaviskProtocolConfig*) {
  using T = TaviskProtocolConfig;
  return json::Fields(
      "ProtocolConfig", json::Field{"compatibility", &T::Compatibility}, json::Field{"mode", &T::Mode},
      json::Field{"transforwardMode", &T::TransforwardMode},
      json::Field{"connectionType", &T::ConnectionType}, json::Field{"address", &T::Address},
      json::Field{"port", &T::Port}, json::Field{"secondaryEnable", &T::SecondaryEnable},
      json::Field{"secondaryAddress", &T::SecondaryAddress},
      json::Field{"secondaryPort", &T::SecondaryPort}, json::Field{"reciverNum", &T::ReciverNum},
      json::Field{"lineNum", &T::LineNum},
      json::Field{"retransmissionTimes", &T::RetransmissionTimes},
      json::Field{"responseTimeout", &T::ResponseTimeout},
      json::Field{"heartbeatEnable", &T::HeartbeatEnable}, json::Field{"interval", &T::Interval},
      json::Field{"serialPort", &T::SerialPort}, json::Field{"serialBaudRate", &T::SerialBaudRate},
      json::Field{"serialDataBits", &T::SerialDataBits},
      json::Field{"serialStopBits", &T::SerialStopBits},
      json::Field{"serialParity", &T::SerialParity},
      json::Field{"recvComHeartbeatAck", &T::RecvComHeartbeatAck});
}

struct PomerinProtocolConfig {
  std::string IDToken;
  int64_t Mode = 0;
  int64_t TransforwardMode = 0;
  int64_t ConnectionType = 0;
  std::string Address;
  int64_t Port = 0;
  bool SecondaryEnable = false;
  std::string SecondaryAddress;
  int64_t SecondaryPort = 0;
  std::string EncryptionType;  // "None" or "AES"
  std::string EncryptionKey;
  std::string ReciverNum;
  bool ReciverNumEnable = false;
  std::string LineNum;
  int64_t RetransmissionTimes = 0;
  int64_t ResponseTimeout = 0;
  bool HeartbeatEnable = false;
  int64_t Interval = 0;
};

constexpr auto JsonFields(const PomerinProtocolConfig*) {
  using T = PomerinProtocolConfig;
  return json::Fields(
      "ProtocolConfig", json::Field{"idToken", &T::IDToken}, json::Field{"mode", &T::Mode},
      json::Field{"transforwardMode", &T::TransforwardMode},
      json::Field{"connectionType", &T::ConnectionType}, json::Field{"address", &T::Address},
      json::Field{"port", &T::Port}, json::Field{"secondaryEnable", &T::SecondaryEnable},
      json::Field{"secondaryAddress", &T::SecondaryAddress},
      json::Field{"secondaryPort", &T::SecondaryPort},
      json::Field{"encryptionType", &T::EncryptionType},
      json::Field{"encryptionKey", &T::EncryptionKey}, json::Field{"reciverNum", &T::ReciverNum},
      json::Field{"reciverNumEnable", &T::ReciverNumEnable}, json::Field{"lineNum", &T::LineNum},
      json::Field{"retransmissionTimes", &T::RetransmissionTimes},
      json::Field{"responseTimeout", &T::ResponseTimeout},
      json::Field{"heartbeatEnable", &T::HeartbeatEnable}, json::Field{"interval", &T::Interval});
}

// Sets every field to the plugin's start value (the whole record is replaced).
void InitProtocolConfig(ManitouProtocolConfig* config);
void InitProtocolConfig(TaviskProtocolConfig* config);
void InitProtocolConfig(PomerinProtocolConfig* config);

}  // namespace types
