#include "link/serial_client.h"

#include <fmt/format.h>

#include "common/applog.h"

namespace cmslink {

std::string ToText(const SerialClientConfig& c) {
  return fmt::format("{{{} {} {} {} {}}}", c.SerialPort, c.SerialBaudRate, c.SerialDataBits,
                     c.SerialStopBits, c.SerialParity);
}

SerialOpenPlan MakeSerialOpenPlan(const SerialClientConfig& config, int serialTimeout) {
  SerialOpenPlan plan;
  plan.settings.baudRate = config.SerialBaudRate;
  plan.settings.dataBits = config.SerialDataBits;
  if (config.SerialStopBits == 2.0f) {
    plan.settings.stopBits = platform::StopBits::kTwo;
  } else if (config.SerialStopBits == 1.5f) {
    if (platform::SupportsOnePointFiveStopBits()) {
      plan.settings.stopBits = platform::StopBits::kOnePointFive;
    } else {
      // The port driver has no 1.5 setting; the two-stop-bit flag is the
      // nearest (a UART sends 1.5 with it at 5 data bits).
      plan.settings.stopBits = platform::StopBits::kTwo;
      plan.stopBitsRounded = true;
    }
  } else {
    plan.settings.stopBits = platform::StopBits::kOne;
  }
  const std::string& p = config.SerialParity;
  if (p == "None") {
    plan.settings.parity = platform::Parity::kNone;
  } else if (p == "Odd") {
    plan.settings.parity = platform::Parity::kOdd;
  } else if (p == "Even") {
    plan.settings.parity = platform::Parity::kEven;
  } else if (p == "Mark") {
    plan.settings.parity = platform::Parity::kMark;
  } else if (p == "Space") {
    plan.settings.parity = platform::Parity::kSpace;
  } else {
    plan.settings.parity = platform::Parity::kNone;
    plan.unknownParity = true;
  }
  plan.readTimeoutSeconds = serialTimeout > 0 ? serialTimeout : 10;
  return plan;
}

std::vector<std::string> GetSerialPorts(std::string* error) {
  std::vector<std::string> names;
  std::string err;
  if (!platform::ListSerialPorts(&names, &err)) {
    applog::Error("{}", err);
    if (error) *error = err;
    return {};
  }
  return names;
}

SerialClient::SerialClient() = default;
SerialClient::~SerialClient() = default;

void SerialClient::SetConfig(const SerialClientConfig& config) {
  std::unique_lock lock(SerialClientMutex);
  SerialConfig_ = config;
}

SerialClientConfig SerialClient::GetConfig() const {
  std::shared_lock lock(SerialClientMutex);
  return SerialConfig_;
}

void SerialClient::InitSerialTimeout(int seconds) {
  std::unique_lock lock(SerialClientMutex);
  SerialTimeout_ = seconds;
}

int SerialClient::ReadTimeoutSeconds() const {
  std::shared_lock lock(SerialClientMutex);
  return SerialTimeout_ > 0 ? SerialTimeout_ : 10;
}

int SerialClient::GetState() const { return states_.State(); }
void SerialClient::SetState(int state) { states_.SetState(state); }
int SerialClient::GetConnState() const { return states_.ConnState(); }
bool SerialClient::IsConnected() const { return states_.IsConnected(); }

bool SerialClient::createCom() {
  std::lock_guard com(SerialComMutex);
  std::string listErr;
  std::vector<std::string> ports = GetSerialPorts(&listErr);
  applog::Slow("{}", fmt::format("[{}]", fmt::join(ports, " ")));

  SerialClientConfig cfg;
  int timeout;
  {
    std::shared_lock lock(SerialClientMutex);
    cfg = SerialConfig_;
    timeout = SerialTimeout_;
  }
  SerialOpenPlan plan = MakeSerialOpenPlan(cfg, timeout);
  if (plan.unknownParity) applog::Error("unknown type:{}", cfg.SerialParity);
  if (plan.stopBitsRounded) applog::Slow("stop bits 1.5 not available, using 2");
  std::string err;
  port_ = platform::SerialPort::Open(cfg.SerialPort, plan.settings, &err);
  if (!port_) {
    applog::Error("serial Open fail, err:{}", err);
    return false;
  }
  readTimeoutMs_ = plan.readTimeoutSeconds * 1000;
  return true;
}

bool SerialClient::closeCon() {
  std::lock_guard com(SerialComMutex);
  if (!port_) {
    applog::Error("serial already closed");
    return true;
  }
  std::string err;
  if (!port_->Close(&err)) {
    // The descriptor is released even so; drop the handle with it.
    applog::Error("serial close fail, err:{}", err);
    port_.reset();
    return false;
  }
  port_.reset();
  return true;
}

bool SerialClient::Start() {
  if (!states_.MayStart()) return false;
  SerialClientConfig cfg = GetConfig();
  if (cfg.SerialPort.empty()) {
    applog::Error("invaild Config:{}", ToText(cfg));
    return false;
  }
  if (!createCom()) {
    states_.SetConnState(kConnOpenFailed);
    return false;
  }
  states_.SetWorking();
  return true;
}

bool SerialClient::Stop() {
  if (!states_.MayStop()) return false;
  (void)closeCon();
  states_.SetStopped();
  return true;
}

bool SerialClient::Reset() {
  states_.SetState(kStateResetting);
  (void)closeCon();
  states_.SetConnState(kConnNone);
  if (!createCom()) return false;
  states_.SetWorking();
  return true;
}

bool SerialClient::MarkTransportFail() {
  states_.SetConnState(kConnTransportFail);
  return true;
}

bool SerialClient::NotifyConAbnormal() {
  (void)Reset();
  states_.ClearAbnormalCount();
  return true;
}

bool SerialClient::AddAbnormalCount() {
  if (states_.CountAbnormal()) {
    (void)Reset();
    states_.ClearAbnormalCount();
  }
  return true;
}

LinkResult SerialClient::flushAndWrite(std::string_view message) {
  if (!port_) {
    applog::Error("serial closed, not Flush");
    return LinkResult::kNotConnected;
  }
  std::string err;
  // A late answer to an earlier message must not pass for this one's.
  if (!port_->Flush(&err)) applog::Error("serial Flush fail, err:{}", err);
  if (!port_->Write(message, &err)) {
    applog::Error("plugin send fail, write err:{}", err);
    return LinkResult::kWriteFailed;
  }
  return LinkResult::kAnswer;
}

Exchange SerialClient::SendRecvAckWithTimout(std::string_view message, std::span<char> buffer,
                                             int /*timeoutSeconds*/) {
  if (auto refused = states_.SendRefusal()) return {*refused, 0};
  std::lock_guard com(SerialComMutex);
  LinkResult written = flushAndWrite(message);
  if (written != LinkResult::kAnswer) return {written, 0};
  std::string err;
  size_t n = port_->Read(buffer, readTimeoutMs_, &err);
  if (!err.empty()) {
    applog::Error("plugin read fail, read err:{}", err);
    return {LinkResult::kPartialRead, 0};
  }
  if (n > 0) return {LinkResult::kAnswer, n};
  applog::Error("plugin read timout");
  return {LinkResult::kNoAnswer, 0};
}

LinkResult SerialClient::SendNotWaitAck(std::string_view message) {
  if (auto refused = states_.SendRefusal()) return *refused;
  std::lock_guard com(SerialComMutex);
  return flushAndWrite(message);
}

}  // namespace cmslink
