/*
 * Implements one link to a CMS receiver in two modes, chosen by the connection type of the link
 * settings. Long mode keeps one descriptor in LongCon_ and runs every dial, close and exchange on
 * it one at a time under LongConMutex. Short mode dials a fresh connection for each exchange and
 * holds no lock. Settings, CMS configuration and the last local IP sit behind the shared
 * TCPClientMutex, which is taken after LongConMutex when both are held. Before each long exchange,
 * readyLongConFor uses the owed_ ledger and the redial_ flag to redial, replace or clean the
 * connection.
 */
#include "link/tcp_client.h"

#include <fmt/format.h>

#include "common/applog.h"

#include "types/config_records.h"

namespace cmslink {

std::string ToText(const TCPClientConfig& config) {
  return fmt::format("{{{} {} {}}}", config.Address, config.Port, config.ConnectionType);
}

// Looks for "]:" first so an IPv6 host keeps its brackets: "[fe80::1]:50000" finds it at 8 and
// returns the first 9 characters. The bracket > 0 test ignores a match at position 0. Otherwise
// the text up to the first ':' is taken; with no ':' at all, find returns npos and substr keeps
// the whole text.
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
  // The copy is built before the exclusive lock is taken, so only the pointer swap and the freeing
  // of the previous copy run under it.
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

// Reads the connection type of the link settings, not the CMS configuration's that GetType
// returns; this value alone picks long or short mode.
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
  return dialLocked(address, port);
}

// Clears the ledger, the read limit and the redial flag before dialling, so a new connection
// starts owing nothing. On failure LongCon_ is emptied, so the next long exchange finds no
// connection.
bool TCPClient::dialLocked(const std::string& address, int port) {
  owed_.Clear();
  readLimit_.Forget();
  redial_ = false;
  std::string err;
  platform::UniqueFd con = platform::DialTcp(address, port, kDialTimeoutSeconds, &err);
  if (!con) {
    LongCon_ = platform::UniqueFd();
    applog::Error("plugin create net con fail, err:{}", err);
    return false;
  }
  // Recorded on every successful dial, short mode included.
  std::string local = LocalIPFromAddress(platform::LocalAddressText(con.Get()));
  {
    std::unique_lock lock(TCPClientMutex);
    localIP_ = std::move(local);
  }
  // The scope above has already released TCPClientMutex, because getCMSConType takes it again and
  // std::shared_mutex is not recursive.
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
  return closeLocked();
}

// The ledger and the redial flag are cleared even when no connection is open, so a Stop cancels a
// pending redial: the next long exchange answers kNotConnected instead of dialling.
bool TCPClient::closeLocked() {
  owed_.Clear();
  readLimit_.Forget();
  redial_ = false;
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

// Unlike closeLocked, this sets redial_, so readyLongConFor dials again on the next exchange
// instead of answering kNotConnected.
void TCPClient::abandonLongCon() {
  (void)LongCon_.Close();
  owed_.Clear();
  readLimit_.Forget();
  redial_ = true;
}

// Dials with a snapshot of the settings; a SetConfig during the dial only affects later dials.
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

// Resetting is set before the close, so sends are refused while the redial runs; if the redial
// fails, the state stays 3.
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
  // The count is cleared only after Reset returns, whatever Reset's result.
  if (states_.CountAbnormal()) {
    (void)Reset();
    states_.ClearAbnormalCount();
  }
  return true;
}

// Returns at the first failing step (write, deadline, read). A single read is made, so an answer
// split across segments arrives only in part.
Exchange TCPClient::shortExchangeOn(int fd, std::string_view message, std::span<char> buffer,
                                    int timeoutSeconds) {
  std::string err;
  if (!platform::WriteAllUnlessStalled(fd, message, timeoutSeconds, &err)) {
    applog::Error("plugin send fail, write err:{}", err);
    return {LinkResult::kWriteFailed, 0};
  }
  if (!platform::SetReadTimeout(fd, timeoutSeconds, &err)) {
    applog::Error("set read timout failed:{}", err);
    return {LinkResult::kNoDeadline, 0};
  }
  size_t n = platform::ReadOnce(fd, buffer, &err);
  if (n > 0) return {LinkResult::kAnswer, n};
  // A stream socket reports data and an error in separate reads, so a failed
  // read has always read nothing here.
  applog::Error("plugin read timout, len:{}, err:{}", n, err);
  return {LinkResult::kNoAnswer, 0};
}

// For example, message A's read times out and A stays owed. Sending B then finds another message
// owed and replaces the connection. Resending A keeps the connection, so A's late answer can still
// be read.
LinkResult TCPClient::readyLongConFor(MessageId id) {
  if (!LongCon_ && redial_) {
    const TCPClientConfig cfg = configCopy();
    // A failed redial leaves LongCon_ empty and sets redial_ again (dialLocked cleared it), so the
    // next exchange tries once more.
    if (!dialLocked(cfg.Address, cfg.Port)) {
      redial_ = true;
      return LinkResult::kNotOpened;
    }
  }
  if (!LongCon_) {
    applog::Error("con closed");
    return LinkResult::kNotConnected;
  }
  if (owed_.OwesOther(id)) {
    // Whatever comes on this connection may answer the earlier message; a
    // new connection cannot carry it.
    applog::Error("plugin replaces its connection, an answer to an earlier message is still owed");
    (void)LongCon_.Close();
    const TCPClientConfig cfg = configCopy();
    if (!dialLocked(cfg.Address, cfg.Port)) {
      redial_ = true;
      return LinkResult::kNotOpened;
    }
    // kAnswer here means the new connection is ready, not that anything was read.
    return LinkResult::kAnswer;
  }
  // Nothing owed: bytes already waiting answer no message of ours. (An owed
  // answer to an earlier copy of this message stays: it answers this one too.)
  if (owed_.Empty()) {
    if (size_t stale = platform::DiscardPending(LongCon_.Get()); stale > 0) {
      applog::Error("plugin dropped {} late bytes before sending", stale);
    }
  }
  return LinkResult::kAnswer;
}

Exchange TCPClient::longConSendRecvTimout(std::string_view message, std::span<char> buffer,
                                          int timeoutSeconds, MessageId id) {
  id = OwnIdOf(id);
  std::lock_guard conLock(LongConMutex);
  if (LinkResult ready = readyLongConFor(id); ready != LinkResult::kAnswer) return {ready, 0};
  const int fd = LongCon_.Get();
  std::string err;
  if (!platform::WriteAllUnlessStalled(fd, message, timeoutSeconds, &err)) {
    applog::Error("plugin send fail, write err:{}", err);
    // Part of the message may be out: the receiver would read the next one
    // as its continuation.
    abandonLongCon();
    return {LinkResult::kWriteFailed, 0};
  }
  // Recorded right after a complete write, so a read that times out leaves this message owed.
  owed_.Wrote(id);
  // When the deadline cannot be set, the connection is kept and the message stays owed.
  if (!readLimit_.Apply(fd, timeoutSeconds, &err)) {
    applog::Error("set read timout failed, err:{}", err);
    return {LinkResult::kNoDeadline, 0};
  }
  size_t n = platform::ReadOnce(fd, buffer, &err);
  if (n > 0) {
    // The oldest owed answer: this message's, or an earlier copy's.
    (void)owed_.TakeAnswer();
    return {LinkResult::kAnswer, n};
  }
  applog::Error("plugin read timout, len:{}, err:{}", n, err);
  // Only an EOF drops the connection; after a timeout it stays open, with the answer still owed.
  if (err == "EOF") abandonLongCon();  // the receiver closed: nothing more comes on it
  return {LinkResult::kNoAnswer, 0};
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
  return shortExchangeOn(con.Get(), message, buffer, timeoutSeconds);
}

// The refusal check comes first, so a stopped or resetting link never dials, in short mode either.
Exchange TCPClient::SendRecvDataWithTimout(std::string_view message, std::span<char> buffer,
                                           int timeoutSeconds, MessageId id) {
  if (auto refused = states_.SendRefusal()) return {*refused, 0};
  if (getCMSConType() != 0) return shortConSendRecvTimout(message, buffer, timeoutSeconds);
  return longConSendRecvTimout(message, buffer, timeoutSeconds, id);
}

LinkResult TCPClient::SendRecvAckWithTimout(std::string_view message, std::span<char> buffer,
                                            int timeoutSeconds, MessageId id) {
  return SendRecvDataWithTimout(message, buffer, timeoutSeconds, id).code;
}

// Skips the state check and the connection type and always takes the per-message path.
Exchange TCPClient::TestCon(std::string_view message, std::span<char> buffer,
                            int timeoutSeconds) {
  return shortConSendRecvTimout(message, buffer, timeoutSeconds);
}

}  // namespace cmslink
