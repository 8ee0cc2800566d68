#pragma once
// The listening link: the plugin listens on a TCP port on all local IPv4
// addresses, one CMS connection is accepted and held at a time (later ones are
// closed at once), and exchanges run over the held connection. A held
// connection that can no longer be trusted to carry the right answers is
// dropped at once, so that the CMS can dial in again: when the CMS closed it
// (seen by the accept task even between exchanges), when a write failed
// (possibly part-way), and when a different message would have to go out
// while an answer to an earlier one may still come (link/answer_ledger.h).
// Also the port-in-use check used before a listening port is accepted in
// the settings.
//
// Thread safety: every method may be called from any thread. ConnMutex is held
// for a whole exchange and while connections are dropped, so ResetCons waits
// for a running exchange. ConfigMutex guards single fields only.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/change_signal.h"
#include "platform/socket.h"
#include "link/answer_ledger.h"
#include "link/read_limit.h"
#include "link/link_result.h"

namespace cmslink {

struct TCPServerConfig {
  std::string ListenAddr;  // stored only; listening is always on 0.0.0.0; default ""
  int ListenPort = 0;      // TCP port to listen on; default 0
};

// One accepted CMS connection.
class RemoteCon {
 public:
  RemoteCon(platform::UniqueFd con, std::string remoteAddr);
  // Does nothing; true.
  bool Start();
  // Ends the connection (both directions shut down, which also wakes a
  // thread waiting on it); the descriptor itself is closed with the object,
  // so that a thread still holding it never meets a reused number. True.
  bool Stop(std::string* error);
  // Write of message `id` (failing when the CMS takes no byte for
  // `timeoutSeconds`), read deadline, one read into `buffer`. Codes:
  // kNotConnected (closed, or an answer to another message is still owed, so
  // nothing was written), kWriteFailed, kNoDeadline, kAnswer with the byte
  // count, kPartialRead (with byte count 0), kNoAnswer. Failures are logged.
  // Afterwards Unfit() tells whether the connection must be dropped.
  [[nodiscard]] Exchange SendAndRecv(std::string_view message, std::span<char> buffer,
                                     int timeoutSeconds, MessageId id = kOwnMessage);
  // The connection cannot carry another exchange: its framing is lost, the
  // CMS closed it, or it owes an answer to a message other than the next one.
  [[nodiscard]] bool Unfit() const { return unfit_; }
  [[nodiscard]] int Fd() const { return TCPCon_.Get(); }
  const std::string& RemoteAddr() const { return remoteAddr_; }

 private:
  platform::UniqueFd TCPCon_;
  std::string remoteAddr_;
  AnswerLedger owed_;  // answers TCPCon_ owes
  ReadLimit readLimit_;  // TCPCon_'s receive time limit
  bool unfit_ = false;
};

// Decides whether a CMS connecting from `remote` ("ip:port") is served; it
// logs its own refusals.
using Admission = std::function<bool(const std::string& remote)>;

class TCPServer {
 public:
  static constexpr int kStateNew = 0;
  static constexpr int kStateStopped = 1;
  static constexpr int kStateWorking = 2;
  // Port states.
  static constexpr int kPortClosed = 0;
  static constexpr int kPortListening = 1;
  static constexpr int kPortConnected = 2;
  static constexpr int kPortTransportFail = 6;

  TCPServer();
  // Stops listening and ends the accept task if it runs.
  ~TCPServer();
  TCPServer(const TCPServer&) = delete;
  TCPServer& operator=(const TCPServer&) = delete;

  // Stored; takes effect at the next Start.
  void SetConfig(const TCPServerConfig& config);
  // Asked for every accepted connection before it is held; a refused one is
  // closed at once. None (the default): every peer is served.
  void SetAdmission(Admission admission);
  [[nodiscard]] TCPServerConfig GetConfig() const;

  // From state 0 or 1: starts listening (port check, listen, accept task), sets
  // state 2 whether or not that worked, returns whether it listens. Other
  // states: logged, false.
  bool Start();
  // Drops the connection, closes the listener and waits for the accept task;
  // state 1; true. In state 1: logged, false.
  bool Stop();
  // Drops the held connection; port state 1 (the listener stays open).
  void ResetCons();
  bool MarkTransportFail();
  bool NotifyConAbnormal();
  bool AddAbnormalCount();

  [[nodiscard]] int GetState() const;
  void SetState(int state);
  [[nodiscard]] int GetPortState() const;
  void SetPortState(int state);
  // A token that fires at the next change of the port state (take it before
  // asking GetPortState).
  [[nodiscard]] std::stop_token PortStateChangedToken() { return portStateChanged_.Token(); }
  [[nodiscard]] std::string GetRemoteConAddr() const;
  void SetRemoteConAddr(const std::string& addr);
  // The port actually listened on (useful with port 0), 0 when not listening.
  [[nodiscard]] int ListeningPort() const;

  // State 1 -> kStopped; no CMS connection -> kNotConnected; otherwise the held
  // connection's exchange of message `id`, after which a connection that is
  // unfit for the next one is dropped (port state 1). Exchanges run one
  // after the other.
  [[nodiscard]] Exchange SendRecvAckWithTimout(std::string_view message, std::span<char> buffer,
                                               int timeoutSeconds, MessageId id = kOwnMessage);

 private:
  bool startServer();
  bool stopServer();
  void clearConMap();  // REQUIRES: ConnMutex held
  // Drops the held connection whose end the accept task saw, unless it has
  // been replaced meanwhile.
  void dropEnded(const RemoteCon* con);
  void listenCons();
  // Accepts one waiting connection (holds it, or refuses it when one is held).
  void acceptOne(int listenFd);

  // Guards ConnectionsMap_ and serialises exchanges.
  std::mutex ConnMutex;
  std::map<std::string, std::shared_ptr<RemoteCon>> ConnectionsMap_;
  std::atomic<bool> hasCon_{false};  // mirrors !ConnectionsMap_.empty()
  // The held connection, shared with the accept task that watches it.
  std::mutex heldMutex_;
  std::shared_ptr<RemoteCon> held_;  // guarded by heldMutex_
  std::atomic<uint64_t> exchanges_{0};  // exchanges run so far

  // Guards the fields below it.
  mutable std::mutex ConfigMutex;
  TCPServerConfig ServerConfig_;
  Admission admission_;
  int PortState_ = kPortClosed;
  std::string RemoteConAddr_;
  int State_ = kStateNew;
  int AbnormalCount_ = 0;
  int listeningPort_ = 0;
  common::ChangeSignal portStateChanged_;

  // Listener and accept task; touched only by Start/Stop (serialised by
  // lifeMutex_) and read by the accept task, which they outlive.
  std::mutex lifeMutex_;
  platform::UniqueFd TCPListener_;
  std::atomic<bool> closing_{false};
  std::thread acceptTask_;
};

// True when some socket listens on `port` or the port cannot be bound (logged).
bool IsPortUsed(int port);
// True when the system's socket table shows a listener on exactly `port`.
bool IsPortUsedByCmd(int port);
// Bind test on 127.0.0.1 then 0.0.0.0: true when either fails.
bool netCheckPortUsed(int port);

}  // namespace cmslink
