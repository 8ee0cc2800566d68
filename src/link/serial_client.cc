#include "link/serial_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>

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
    // A port that cannot send one and a half stop bits refuses to open.
    plan.settings.stopBits = platform::StopBits::kOnePointFive;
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
  std::string listErr;
  std::vector<std::string> ports = GetSerialPorts(&listErr);

  SerialClientConfig cfg;
  int timeout;
  {
    std::shared_lock lock(SerialClientMutex);
    cfg = SerialConfig_;
    timeout = SerialTimeout_;
  }
  SerialOpenPlan plan = MakeSerialOpenPlan(cfg, timeout);
  std::string err;
  port_ = platform::SerialPort::Open(cfg.SerialPort, plan.settings, &err);
  // A line that stays down is tried again every second: the same failure is
  // written once, not once a second.
  const bool repeated = !port_ && err == lastOpenError_;
  if (!repeated) {
    applog::Slow("{}", fmt::format("[{}]", fmt::join(ports, " ")));
    if (plan.unknownParity) applog::Error("unknown type:{}", cfg.SerialParity);
  }
  if (!port_) {
    if (!repeated) applog::Error("serial Open fail, err:{}", err);
    lastOpenError_ = err;
    return false;
  }
  lastOpenError_.clear();
  readTimeoutMs_ = plan.readTimeoutSeconds * 1000;
  return true;
}

bool SerialClient::closeCon() {
  if (port_) {
    // What has arrived may answer an owed message: it would be lost with the port.
    std::string ignored;
    (void)receive(0, &ignored);
  }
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
  std::lock_guard com(SerialComMutex);
  stopped_ = false;
  if (!createCom()) {
    states_.SetConnState(kConnOpenFailed);
    return false;
  }
  states_.SetWorking();
  return true;
}

bool SerialClient::Stop() {
  std::lock_guard com(SerialComMutex);
  stopped_ = true;
  if (!states_.MayStop()) return false;
  (void)closeCon();
  states_.SetStopped();
  return true;
}

bool SerialClient::Reset() {
  // Sends are refused from here on; one under way finishes first.
  states_.SetState(kStateResetting);
  // The close, the reopen and the states they lead to are one step: a reset
  // of another thread (the alarm's recovery and the heartbeat's reopening
  // may meet) comes wholly before or after it, so the states always tell
  // whether the port is open.
  std::lock_guard com(SerialComMutex);
  if (stopped_) {
    // Stopped before this reset or while it waited: the port stays closed, and
    // the state this reset set gives way to the stop's.
    states_.SetStopped();
    return false;
  }
  (void)closeCon();
  states_.SetConnState(kConnNone);
  if (!createCom()) {
    // A reset that finished while this one waited may have set the states
    // to working; this one closed its port.
    states_.SetState(kStateResetting);
    return false;
  }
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

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SerialClient::SetAnswerFraming(AnswerFraming framing) {
  std::lock_guard com(SerialComMutex);
  framing_ = std::move(framing);
}

bool SerialClient::receive(int waitMs, std::string* error) {
  std::array<char, 256> chunk;
  for (;;) {
    size_t n = port_->Read(chunk, waitMs, error);
    if (!error->empty()) return false;
    if (n == 0) return true;
    received_.append(chunk.data(), n);
    waitMs = 0;  // then take whatever else is already there
  }
}

std::optional<std::string> SerialClient::settle(MessageId id) {
  for (;;) {
    const size_t length = framing_ ? framing_(received_) : received_.size();
    if (length == 0 || length > received_.size()) break;
    std::string answer = received_.substr(0, length);
    received_.erase(0, length);
    // While only copies of this message are owed, whatever answer comes is
    // its own; once another message is owed too, an answer may be that one's
    // (a CMS may leave a message unanswered, which shifts every later answer).
    const bool mine = !owed_.Empty() && !owed_.OwesOther(id);
    const bool owed = owed_.TakeAnswer().has_value();
    // A CMS still answering may have further owed answers queued behind this.
    owed_.Extend(NowMs() + owedWindowMs());
    if (mine) return answer;
    if (owed) {
      applog::Error("serial dropped an answer of {} bytes owed to an earlier message", answer.size());
    } else {
      applog::Error("serial dropped {} bytes that answer no message", answer.size());
    }
  }
  if (received_.size() > kMaxUnframed) {
    applog::Error("serial dropped {} bytes that make no answer", received_.size());
    received_.clear();
  }
  return std::nullopt;
}

std::optional<std::string> SerialClient::prepareWrite(MessageId id) {
  std::string err;
  // What has come since the last exchange answers what was owed then.
  if (!receive(0, &err)) return std::nullopt;
  std::optional<std::string> early = settle(id);
  // An answer owed to another message may still come, and nothing in its
  // bytes would tell it from this one's: the line is cleared first, until
  // every such answer has come or been given up.
  while (!early) {
    owed_.Expire(NowMs());
    std::optional<int64_t> until = owed_.OthersOwedUntil(id);
    if (!until) break;
    const int64_t now = NowMs();
    if (*until > now && !receive(static_cast<int>(std::min<int64_t>(*until - now, INT32_MAX)), &err)) break;
    early = settle(id);
  }
  owed_.Expire(NowMs());
  return early;
}

LinkResult SerialClient::write(std::string_view message) {
  std::string err;
  if (!port_->Write(message, &err)) {
    applog::Error("plugin send fail, write err:{}", err);
    return LinkResult::kWriteFailed;
  }
  return LinkResult::kAnswer;
}

Exchange SerialClient::SendRecvAckWithTimout(std::string_view message, std::span<char> buffer,
                                             int /*timeoutSeconds*/, MessageId id) {
  id = OwnIdOf(id);
  if (auto refused = states_.SendRefusal()) return {*refused, 0};
  std::lock_guard com(SerialComMutex);
  if (!port_) {
    applog::Error("serial closed, not Flush");
    return {LinkResult::kNotConnected, 0};
  }
  auto answered = [&](const std::string& answer) -> Exchange {
    const size_t n = std::min(answer.size(), buffer.size());
    std::copy_n(answer.data(), n, buffer.data());
    return {LinkResult::kAnswer, n};
  };
  std::optional<std::string> early = prepareWrite(id);
  if (LinkResult written = write(message); written != LinkResult::kAnswer) return {written, 0};
  const int64_t sentAt = NowMs();
  owed_.Wrote(id, sentAt + owedWindowMs());
  // An answer to an earlier copy of this message, come while this one was
  // prepared: the CMS has the message.
  if (early) return answered(*early);
  const int64_t deadline = sentAt + readTimeoutMs_;
  std::string err;
  for (int64_t left = readTimeoutMs_; left > 0; left = deadline - NowMs()) {
    if (!receive(static_cast<int>(left), &err)) {
      applog::Error("plugin read fail, read err:{}", err);
      return {LinkResult::kPartialRead, 0};
    }
    if (std::optional<std::string> mine = settle(id)) return answered(*mine);
  }
  // Bytes that the framing does not make an answer of still answer this
  // message, as a whole: nothing else is owed on the line.
  if (!received_.empty()) {
    std::string rest = std::move(received_);
    received_.clear();
    (void)owed_.TakeAnswer();
    return answered(rest);
  }
  applog::Error("plugin read timout");
  return {LinkResult::kNoAnswer, 0};
}

LinkResult SerialClient::SendNotWaitAck(std::string_view message, MessageId id) {
  id = OwnIdOf(id);
  if (auto refused = states_.SendRefusal()) return *refused;
  std::lock_guard com(SerialComMutex);
  if (!port_) {
    applog::Error("serial closed, not Flush");
    return LinkResult::kNotConnected;
  }
  (void)prepareWrite(id);
  const LinkResult written = write(message);
  if (written == LinkResult::kAnswer) {
    owed_.Wrote(id, NowMs() + kUnreadAnswerWindow.count(), /*unread=*/true);
  }
  return written;
}

}  // namespace cmslink
