#include "link/tcp_server.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "common/applog.h"
#include "platform/listening_port.h"

namespace cmslink {

RemoteCon::RemoteCon(platform::UniqueFd con, std::string remoteAddr)
    : TCPCon_(std::move(con)), remoteAddr_(std::move(remoteAddr)) {}

bool RemoteCon::Start() { return true; }

bool RemoteCon::Stop(std::string* error) {
  // The accept task may be waiting on this connection: a shutdown ends the
  // connection and wakes it, and the descriptor stays valid until the last
  // holder lets go of this object.
  if (TCPCon_) platform::ShutdownConnection(TCPCon_.Get());
  return true;
}

Exchange RemoteCon::SendAndRecv(std::string_view message, std::span<char> buffer,
                                int timeoutSeconds, MessageId id) {
  id = OwnIdOf(id);
  if (!TCPCon_) {
    applog::Error("con closed");
    return {LinkResult::kNotConnected, 0};
  }
  if (owed_.OwesOther(id)) {
    // Whatever the CMS sends next may answer the earlier message: only a new
    // connection can carry this one.
    applog::Error("TCPCon owes an answer to an earlier message, drop remote con:{}", remoteAddr_);
    unfit_ = true;
    return {LinkResult::kNotConnected, 0};
  }
  std::string err;
  // Nothing owed: bytes already waiting answer no message of ours.
  if (owed_.Empty()) {
    if (size_t stale = platform::DiscardPending(TCPCon_.Get()); stale > 0) {
      applog::Error("TCPCon dropped {} late bytes before sending", stale);
    }
  }
  if (!platform::WriteAllUnlessStalled(TCPCon_.Get(), message, timeoutSeconds, &err)) {
    applog::Error("TCPCon send fail, write err:{}", err);
    unfit_ = true;  // part of the message may be out
    return {LinkResult::kWriteFailed, 0};
  }
  owed_.Wrote(id);
  if (!readLimit_.Apply(TCPCon_.Get(), timeoutSeconds, &err)) {
    applog::Error("TCPCon set read timout failed, err:{}", err);
    return {LinkResult::kNoDeadline, 0};
  }
  size_t n = platform::ReadOnce(TCPCon_.Get(), buffer, &err);
  if (n > 0) {
    // The oldest owed answer: this message's, or an earlier copy's.
    (void)owed_.TakeAnswer();
    return {LinkResult::kAnswer, n};
  }
  // A stream socket reports data and an error in separate reads, so a failed
  // read has always read nothing here.
  applog::Error("TCPCon read timout, len:{}, err:{}", n, err);
  if (err == "EOF") unfit_ = true;  // the CMS closed its end
  return {LinkResult::kNoAnswer, 0};
}

TCPServer::TCPServer() = default;

TCPServer::~TCPServer() {
  std::lock_guard life(lifeMutex_);
  if (acceptTask_.joinable()) {
    closing_ = true;
    platform::ShutdownListener(TCPListener_.Get());
    acceptTask_.join();
  }
  std::lock_guard lock(ConnMutex);
  ConnectionsMap_.clear();
}

void TCPServer::SetConfig(const TCPServerConfig& config) {
  std::lock_guard lock(ConfigMutex);
  ServerConfig_ = config;
}

void TCPServer::SetAdmission(Admission admission) {
  std::lock_guard lock(ConfigMutex);
  admission_ = std::move(admission);
}

TCPServerConfig TCPServer::GetConfig() const {
  std::lock_guard lock(ConfigMutex);
  return ServerConfig_;
}

int TCPServer::GetState() const {
  std::lock_guard lock(ConfigMutex);
  return State_;
}

void TCPServer::SetState(int state) {
  std::lock_guard lock(ConfigMutex);
  State_ = state;
}

int TCPServer::GetPortState() const {
  std::lock_guard lock(ConfigMutex);
  return PortState_;
}

void TCPServer::SetPortState(int state) {
  bool changed;
  {
    std::lock_guard lock(ConfigMutex);
    changed = std::exchange(PortState_, state) != state;
  }
  if (changed) portStateChanged_.Notify();
}

std::string TCPServer::GetRemoteConAddr() const {
  std::lock_guard lock(ConfigMutex);
  return RemoteConAddr_;
}

void TCPServer::SetRemoteConAddr(const std::string& addr) {
  std::lock_guard lock(ConfigMutex);
  RemoteConAddr_ = addr;
}

int TCPServer::ListeningPort() const {
  std::lock_guard lock(ConfigMutex);
  return listeningPort_;
}

bool TCPServer::Start() {
  int state = GetState();
  if (state != kStateNew && state != kStateStopped) {
    applog::Error("TCPServer aleady working, state:{}", state);
    return false;
  }
  bool ok = startServer();
  SetState(kStateWorking);
  return ok;
}

bool TCPServer::Stop() {
  if (GetState() == kStateStopped) {
    applog::Error("TCPServer aleady stoped");
    return false;
  }
  (void)stopServer();
  SetState(kStateStopped);
  return true;
}

bool TCPServer::startServer() {
  applog::Slow("start server");
  std::lock_guard life(lifeMutex_);
  {
    std::lock_guard lock(ConnMutex);
    clearConMap();
  }
  const int port = GetConfig().ListenPort;
  if (IsPortUsedByCmd(port)) {
    applog::Error("start listen 0.0.0.0:{} fail, in use", port);
    return false;
  }
  if (acceptTask_.joinable()) {
    // A listener that could not be closed earlier: its task is still running.
    closing_ = true;
    platform::ShutdownListener(TCPListener_.Get());
    acceptTask_.join();
  }
  std::string err;
  platform::UniqueFd listener = platform::ListenTcp("0.0.0.0", port, &err);
  if (!listener) {
    applog::Error("start listen 0.0.0.0:{} fail, err:{}", port, err);
    return false;
  }
  TCPListener_ = std::move(listener);
  closing_ = false;
  applog::Slow("start listen 0.0.0.0:{} ok", port);
  {
    std::lock_guard lock(ConfigMutex);
    PortState_ = kPortListening;
    listeningPort_ = platform::LocalPort(TCPListener_.Get());
  }
  portStateChanged_.Notify();
  acceptTask_ = std::thread([this] { listenCons(); });
  return true;
}

bool TCPServer::stopServer() {
  applog::Slow("stop server begin");
  {
    std::lock_guard lock(ConnMutex);
    clearConMap();
  }
  std::lock_guard life(lifeMutex_);
  if (acceptTask_.joinable()) {
    // Shutting the listener down makes a blocked accept return at once.
    closing_ = true;
    platform::ShutdownListener(TCPListener_.Get());
    acceptTask_.join();
    // A CMS accepted after the first drop and before the task ended.
    std::lock_guard lock(ConnMutex);
    clearConMap();
  }
  const int port = GetConfig().ListenPort;
  std::string err;
  if (!TCPListener_.Close(&err)) {
    applog::Error("stop listen 0.0.0.0:{} fail, err:{}", port, err);
    return false;
  }
  {
    std::lock_guard lock(ConfigMutex);
    PortState_ = kPortClosed;
    listeningPort_ = 0;
  }
  portStateChanged_.Notify();
  applog::Slow("stop server over");
  return true;
}

void TCPServer::clearConMap() {
  for (auto& [addr, con] : ConnectionsMap_) {
    std::string err;
    if (!con->Stop(&err)) applog::Error("con closed fail:{}", err);
    applog::Slow("con closed ok:{}", addr);
  }
  ConnectionsMap_.clear();
  hasCon_ = false;
  std::lock_guard lock(heldMutex_);
  held_.reset();
}

void TCPServer::dropEnded(const RemoteCon* con) {
  {
    std::lock_guard lock(ConnMutex);
    if (ConnectionsMap_.empty() || ConnectionsMap_.begin()->second.get() != con) return;
    applog::Error("TCPCon closed by the CMS, drop remote con:{}", ConnectionsMap_.begin()->first);
    clearConMap();
  }
  SetPortState(kPortListening);
}

void TCPServer::ResetCons() {
  applog::Slow("Reset server Cons");
  {
    std::lock_guard lock(ConnMutex);
    clearConMap();
  }
  SetPortState(kPortListening);
}

bool TCPServer::MarkTransportFail() {
  SetPortState(kPortTransportFail);
  return true;
}

bool TCPServer::NotifyConAbnormal() {
  ResetCons();
  std::lock_guard lock(ConfigMutex);
  AbnormalCount_ = 0;
  return true;
}

bool TCPServer::AddAbnormalCount() {
  bool reset;
  {
    std::lock_guard lock(ConfigMutex);
    reset = ++AbnormalCount_ > 1;
  }
  if (reset) {
    ResetCons();
    std::lock_guard lock(ConfigMutex);
    AbnormalCount_ = 0;
  }
  return true;
}

void TCPServer::listenCons() {
  try {
    const int listenFd = TCPListener_.Get();
    // A held connection with unread bytes (a late answer) stays readable
    // until an exchange reads it: until then only its end is watched for.
    std::weak_ptr<RemoteCon> paused;  // the connection whose bytes were seen
    uint64_t pausedAt = 0;
    for (;;) {
      std::shared_ptr<RemoteCon> watch;  // keeps its descriptor open while waited on
      {
        std::lock_guard lock(heldMutex_);
        watch = held_;
      }
      const bool samePaused = !paused.owner_before(watch) && !watch.owner_before(paused);
      const bool dataSeen = watch && samePaused && exchanges_.load() == pausedAt;
      const platform::ListenerAndPeer seen =
          platform::WaitListenerAndPeer(listenFd, watch ? watch->Fd() : -1, !dataSeen, -1);
      if (closing_) break;
      if (seen.peerEnded) dropEnded(watch.get());
      if (seen.peerData) {
        paused = watch;
        pausedAt = exchanges_.load();
      }
      if (seen.listener) {
        acceptOne(listenFd);
        if (closing_) break;
      }
    }
  } catch (const std::exception& e) {
    applog::Error("accept task fail:{}", e.what());
  } catch (...) {
    applog::Error("accept task fail: unknown error");
  }
  applog::Slow("stop accpet");
}

void TCPServer::acceptOne(int listenFd) {
  std::string err;
  platform::UniqueFd con = platform::Accept(listenFd, &err);
  if (!con) {
    if (closing_) return;
    applog::Error("accpet fail:{}", err);
    // Out of descriptors and the like: give the system a moment instead
    // of spinning on the same error.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
  std::string remote = platform::PeerAddressText(con.Get());
  applog::Slow("remote con:{}", remote);
  Admission admission;
  {
    std::lock_guard lock(ConfigMutex);
    admission = admission_;
  }
  if (admission && !admission(remote)) return;  // `con` closes here
  if (hasCon_) {
    applog::Error("map has con, rst remote con:{}", remote);
    return;  // `con` closes here
  }
  {
    std::lock_guard lock(ConnMutex);
    auto held = std::make_shared<RemoteCon>(std::move(con), remote);
    ConnectionsMap_[remote] = held;
    hasCon_ = true;
    std::lock_guard heldLock(heldMutex_);
    held_ = std::move(held);
  }
  applog::Slow("map add remote con:{}", remote);
  {
    std::lock_guard lock(ConfigMutex);
    PortState_ = kPortConnected;
    RemoteConAddr_ = remote;
  }
  portStateChanged_.Notify();
}

Exchange TCPServer::SendRecvAckWithTimout(std::string_view message, std::span<char> buffer,
                                          int timeoutSeconds, MessageId id) {
  if (GetState() == kStateStopped) {
    applog::Error("plugin send fail, con state:{}", kStateStopped);
    return {LinkResult::kStopped, 0};
  }
  Exchange ex;
  {
    std::lock_guard lock(ConnMutex);
    if (ConnectionsMap_.empty()) {
      applog::Error("plugin send fail, ConnectionsMap is NULL");
      return {LinkResult::kNotConnected, 0};
    }
    RemoteCon& con = *ConnectionsMap_.begin()->second;
    ex = con.SendAndRecv(message, buffer, timeoutSeconds, id);
    ++exchanges_;
    if (!con.Unfit()) return ex;
    clearConMap();
  }
  // The listener stays open: the CMS can dial in again at once.
  SetPortState(kPortListening);
  return ex;
}

bool IsPortUsedByCmd(int port) {
  applog::Slow("cmd check port:{}", port);
  std::vector<std::string> lines;
  std::string err;
  if (!platform::QueryListeningLines(port, &lines, &err)) {
    applog::Slow("not find, cmd err:{}", err);
    return false;
  }
  // One log record per line: the matching lines are joined without line breaks.
  applog::Slow("run cmd ret:{}", fmt::join(lines, " | "));
  if (lines.empty()) {
    applog::Slow("not find, cmd err:{}", "no listening socket");
    return false;
  }
  applog::Slow("port used:{}", lines.front());
  return true;
}

bool netCheckPortUsed(int port) {
  applog::Slow("CheckPortUsed by net, port:{}", port);
  std::string err;
  {
    platform::UniqueFd l = platform::ListenTcp("127.0.0.1", port, &err);
    if (!l) {
      applog::Error("check port used 127.0.0.1:{}", port);
      return true;
    }
  }
  platform::UniqueFd l = platform::ListenTcp("0.0.0.0", port, &err);
  if (!l) {
    applog::Error("check port used 0.0.0.0:{}", port);
    return true;
  }
  return false;
}

bool IsPortUsed(int port) {
  applog::Slow("CheckPortUsed port:{}", port);
  if (IsPortUsedByCmd(port)) return true;
  return netCheckPortUsed(port);
}

}  // namespace cmslink
