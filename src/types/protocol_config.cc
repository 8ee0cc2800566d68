#include "types/protocol_config.h"

namespace types {

void InitProtocolConfig(ManitouProtocolConfig* config) {
  ManitouProtocolConfig c;
  c.Mode = 1;
  c.Port = 2024;
  c.SecondaryPort = 0;
  c.LineNum = "1";
  c.RetransmissionTimes = -1;
  c.ResponseTimeout = 10;
  c.HeartbeatEnable = true;
  c.Interval = 60;
  *config = std::move(c);
}

void InitProtocolConfig(TaviskProtocolConfig* config) {
  TaviskProtocolConfig c;
  c.Compatibility = "MLR2";
  c.Mode = 1;
  c.Port = 2024;
  c.SecondaryPort = 2024;
  c.ReciverNum = "01";
  c.LineNum = "1";
  c.RetransmissionTimes = -1;
  c.ResponseTimeout = 10;
  c.HeartbeatEnable = true;
  c.Interval = 60;
  c.SerialBaudRate = 9600;
  c.SerialDataBits = 8;
  c.SerialStopBits = 1.0f;
  c.SerialParity = "None";
  c.RecvComHeartbeatAck = true;
  *config = std::move(c);
}

void InitProtocolConfig(PomerinProtocolConfig* config) {
  PomerinProtocolConfig c;
  c.Mode = 1;
  c.Port = 2024;
  c.SecondaryPort = 2024;
  c.EncryptionType = "None";
  c.ReciverNum = "0";
  c.LineNum = "0";
  c.RetransmissionTimes = -1;
  c.ResponseTimeout = 10;
  c.HeartbeatEnable = true;
  c.Interval = 60;
  *config = std::move(c);
}

}  // namespace types
