#include "link/tcp_client.h"

#include <fmt/format.h>

#include "common/applog.h"

#include "types/config_records.h"

namespace cmslink {

std::string ToText(const TCPClientConfig& config) {
  return fmt::format("{{{} {} {}}}", config.Address, config.Port, config.ConnectionType);
}

std::string LocalIPFromAddress(std::string_view address) {
  size_t bracket = address.find("]:");
  if (bracket != std::string_view::npos && bracket > 0) {
    return std::string(address.substr(0, bracket + 1));
  }
  return std::string(address.substr(0, address.find(':')));
}

TCPClient::TCPClient() = default;
TCPClient::~TCPClient() = default;

void TCPClient::SetConfig(const TCPClientConfig& config) {
  std::unique_lock lock(TCPClientMutex);
  tcpInfo_ = config;
  applog::Slow("plugin TCPClientConfig:{}", ToText(tcpInfo_));
}

TCPClientConfig TCPClient::GetConfig() const { return configCopy(); }

TCPClientConfig TCPClient::configCopy() const {
  std::shared_lock lock(TCPClientMutex);
  return tcpInfo_;
}

void TCPClient::Config(const types::CmsConfig& cms) {
  auto copy = std::make_unique<types::CmsConfig>(cms);
  std::unique_lock lock(TCPClientMutex);
  CmsInfo_ = std::move(copy);
}

int TCPClient::GetType() const {
  std::shared_lock lock(TCPClientMutex);
  return CmsInfo_ ? static_cast<int>(CmsInfo_->ConnectionType) : 0;
}

int TCPClient::GetState() const { return states_.State(); }
void TCPClient::SetState(int state) { states_.SetState(state); }
int TCPClient::GetConnState() const { return states_.ConnState(); }
bool TCPClient::IsConnected() const { return states_.IsConnected(); }
int TCPClient::GetAbnormalCount() const { return states_.AbnormalCount(); }

int TCPClient::getCMSConType() const {
  std::shared_lock lock(TCPClientMutex);
  return tcpInfo_.ConnectionType;
}

std::string TCPClient::GetCurrentConLocalIP() const {
  std::shared_lock lock(TCPClientMutex);
  return localIP_;
}

bool TCPClient::createCon(const std::string& address, int port) {
  std::lock_guard conLock(LongConMutex);
  std::string err;
  platform::UniqueFd con = platform::DialTcp(address, port, kDialTimeoutSeconds, &err);
  if (!con) {
    LongCon_ = platform::UniqueFd();
    applog::Error("plugin create net con fail, err:{}", err);
    return false;
  }
  std::string local = LocalIPFromAddress(platform::LocalAddressText(con.Get()));
  {
    std::unique_lock lock(TCPClientMutex);
    localIP_ = std::move(local);
  }
  if (getCMSConType() != 0) {
    // Short mode: the dial only proves the receiver is reachable.
    (void)con.Close();
  } else {
    LongCon_ = std::move(con);
  }
  return true;
}

bool TCPClient::closeCon() {
  std::lock_guard conLock(LongConMutex);
  if (!LongCon_) {
    applog::Error("plugin con already closed");
    return true;
  }
  std::string err;
  if (!LongCon_.Close(&err)) {
    // The descriptor is gone either way on this system; only the report stays.
    applog::Error("plugin con close fail, err:{}", err);
    return false;
  }
  return true;
}

bool TCPClient::Start() {
  if (!states_.MayStart()) return false;
  TCPClientConfig cfg = configCopy();
  if (!createCon(cfg.Address, cfg.Port)) {
    states_.SetConnState(kConnStartFailed);
    return false;
  }
  states_.SetWorking();
  return true;
}

bool TCPClient::Stop() {
  if (!states_.MayStop()) return false;
  (void)closeCon();
  states_.SetStopped();
  return true;
}

bool TCPClient::Reset() {
  states_.SetState(kStateResetting);
  (void)closeCon();
  states_.SetConnState(kConnNone);
  TCPClientConfig cfg = configCopy();
  if (!createCon(cfg.Address, cfg.Port)) return false;
  states_.SetWorking();
  return true;
}

bool TCPClient::MarkTransportFail() {
  states_.SetConnState(kConnTransportFail);
  return true;
}

bool TCPClient::AddAbnormalCount() {
  if (states_.CountAbnormal()) {
    (void)Reset();
    states_.ClearAbnormalCount();
  }
  return true;
}

Exchange TCPClient::exchangeOn(int fd, std::string_view message, std::span<char> buffer,
                               int timeoutSeconds, bool shortForm) {
  std::string err;
  // The answer read below must belong to this message: bytes still waiting
  // are a late answer to an exchange that already gave up on it.
  if (size_t stale = platform::DiscardPending(fd); stale > 0) {
    applog::Error("plugin dropped {} late bytes before sending", stale);
  }
  // A receiver that stops reading must not hold the exchange (and, in long
  // mode, every later one) for ever: the write gets the same time limit.
  if (!platform::WriteAllWithin(fd, message, timeoutSeconds, &err)) {
    applog::Error("plugin send fail, write err:{}", err);
    return {LinkResult::kWriteFailed, 0};
  }
  if (!platform::SetReadTimeout(fd, timeoutSeconds, &err)) {
    if (shortForm) {
      applog::Error("set read timout failed:{}", err);
    } else {
      applog::Error("set read timout failed, err:{}", err);
    }
    return {LinkResult::kNoDeadline, 0};
  }
  size_t n = platform::ReadOnce(fd, buffer, &err);
  if (n > 0) return {LinkResult::kAnswer, n};
  // A stream socket reports data and an error in separate reads, so a failed
  // read has always read nothing here.
  applog::Error("plugin read timout, len:{}, err:{}", n, err);
  return {LinkResult::kNoAnswer, 0};
}

Exchange TCPClient::longConSendRecvTimout(std::string_view message, std::span<char> buffer,
                                          int timeoutSeconds) {
  std::lock_guard conLock(LongConMutex);
  if (!LongCon_) {
    applog::Error("con closed");
    return {LinkResult::kNotConnected, 0};
  }
  return exchangeOn(LongCon_.Get(), message, buffer, timeoutSeconds, false);
}

Exchange TCPClient::shortConSendRecvTimout(std::string_view message, std::span<char> buffer,
                                           int timeoutSeconds) {
  TCPClientConfig cfg = configCopy();
  std::string err;
  platform::UniqueFd con = platform::DialTcp(cfg.Address, cfg.Port, kDialTimeoutSeconds, &err);
  if (!con) {
    applog::Error("creat con err:{}", err);
    return {LinkResult::kNotOpened, 0};
  }
  return exchangeOn(con.Get(), message, buffer, timeoutSeconds, true);
}

Exchange TCPClient::SendRecvDataWithTimout(std::string_view message, std::span<char> buffer,
                                           int timeoutSeconds) {
  if (auto refused = states_.SendRefusal()) return {*refused, 0};
  if (getCMSConType() != 0) return shortConSendRecvTimout(message, buffer, timeoutSeconds);
  return longConSendRecvTimout(message, buffer, timeoutSeconds);
}

LinkResult TCPClient::SendRecvAckWithTimout(std::string_view message, std::span<char> buffer,
                                            int timeoutSeconds) {
  return SendRecvDataWithTimout(message, buffer, timeoutSeconds).code;
}

Exchange TCPClient::TestCon(std::string_view message, std::span<char> buffer,
                            int timeoutSeconds) {
  return shortConSendRecvTimout(message, buffer, timeoutSeconds);
}

}  // namespace cmslink
