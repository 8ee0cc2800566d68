#pragma once
// The listening link: the plugin listens on a TCP port on all local IPv4
// addresses, one CMS connection is accepted and held at a time (later ones are
// closed at once), and exchanges run over the held connection. Also the
// port-in-use check used before a listening port is accepted in the settings.
//
// Thread safety: every method may be called from any thread. ConnMutex is held
// for a whole exchange and while connections are dropped, so ResetCons waits
// for a running exchange. ConfigMutex guards single fields only.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/socket.h"
#include "link/late_answers.h"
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
  // Closes the connection; false with `error` set when close fails.
  bool Stop(std::string* error);
  // Write (failing when the CMS takes no byte for `timeoutSeconds`), read
  // deadline, one read into `buffer`; an answer that came late for an earlier
  // message is dropped, or waited for, first (link/late_answers.h). Codes: kNotConnected (closed),
  // kWriteFailed, kNoDeadline, kAnswer with the byte count, kPartialRead (with
  // byte count 0), kNoAnswer. Failures are logged.
  [[nodiscard]] Exchange SendAndRecv(std::string_view message, std::span<char> buffer,
                                     int timeoutSeconds);
  const std::string& RemoteAddr() const { return remoteAddr_; }

 private:
  platform::UniqueFd TCPCon_;
  std::string remoteAddr_;
  LateAnswers late_{"TCPCon"};  // answers of TCPCon_ with their messages
};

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
  [[nodiscard]] std::string GetRemoteConAddr() const;
  void SetRemoteConAddr(const std::string& addr);
  // The port actually listened on (useful with port 0), 0 when not listening.
  [[nodiscard]] int ListeningPort() const;

  // State 1 -> kStopped; no CMS connection -> kNotConnected; otherwise the held
  // connection's exchange. Exchanges run one after the other.
  [[nodiscard]] Exchange SendRecvAckWithTimout(std::string_view message, std::span<char> buffer,
                                               int timeoutSeconds);

 private:
  bool startServer();
  bool stopServer();
  void clearConMap();  // REQUIRES: ConnMutex held
  void listenCons();

  // Guards ConnectionsMap_ and serialises exchanges.
  std::mutex ConnMutex;
  std::map<std::string, std::unique_ptr<RemoteCon>> ConnectionsMap_;
  std::atomic<bool> hasCon_{false};  // mirrors !ConnectionsMap_.empty()

  // Guards the fields below it.
  mutable std::mutex ConfigMutex;
  TCPServerConfig ServerConfig_;
  int PortState_ = kPortClosed;
  std::string RemoteConAddr_;
  int State_ = kStateNew;
  int AbnormalCount_ = 0;
  int listeningPort_ = 0;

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
