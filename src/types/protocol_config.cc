#include "types/protocol_config.h"

namespace types {

void InitProtocolConfig(ManitouProtocolConfig* config) {
  *config = ManitouProtocolConfig{};
  config->Mode = 1;
  config->Port = 2024;
  config->SecondaryPort = 0;
  config->LineNum = "1";
  config->RetransmissionTimes = -1;
  config->ResponseTimeout = 10;
  config->HeartbeatEnable = true;
  config->Interval = 60;
}

void InitProtocolConfig(TaviskProtocolConfig* config) {
  *config = TaviskProtocolConfig{};
  config->Compatibility = "MLR2";
  config->Mode = 1;
  config->Port = 2024;
  config->SecondaryPort = 2024;
  config->ReciverNum = "01";
  config->LineNum = "1";
  config->RetransmissionTimes = -1;
  config->ResponseTimeout = 10;
  config->HeartbeatEnable = true;
  config->Interval = 60;
  config->SerialBaudRate = 9600;
  config->SerialDataBits = 8;
  config->SerialStopBits = 1.0f;
  config->SerialParity = "None";
  config->RecvComHeartbeatAck = true;
}

void InitProtocolConfig(PomerinProtocolConfig* config) {
  *config = PomerinProtocolConfig{};
  config->Mode = 1;
  config->Port = 2024;
  config->SecondaryPort = 2024;
  config->EncryptionType = "None";
  config->ReciverNum = "0";
  config->LineNum = "0";
  config->RetransmissionTimes = -1;
  config->ResponseTimeout = 10;
  config->HeartbeatEnable = true;
  config->Interval = 60;
}

}  // namespace types
