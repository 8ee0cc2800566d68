#pragma once
// One outgoing TCP link to one CMS receiver: sends a message and reads one
// answer within a per-call time limit, over one persistent connection (long
// mode, connection type 0) or over a connection per message (short mode, any
// other connection type).
//
// Thread safety: every method may be called from any thread. Dialing, closing
// and every exchange over the persistent connection run one at a time
// (LongConMutex); per-message exchanges take no lock and run in parallel, each
// on its own connection. Lock order: LongConMutex before TCPClientMutex.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/socket.h"
#include "link/answer_ledger.h"
#include "link/read_limit.h"
#include "link/link_result.h"
#include "link/link_states.h"

namespace types {
struct CmsConfig;
}

namespace cmslink {

struct TCPClientConfig {
  std::string Address;     // IP address or host name, without port; default ""
  int Port = 0;            // TCP port; default 0
  int ConnectionType = 0;  // 0 long connection, anything else short; default 0
};

// "{Address Port ConnectionType}", the form the settings are logged in.
std::string ToText(const TCPClientConfig& config);

// The local IP of a "host:port" address text: for IPv6 the bracketed host with
// its brackets ("[fe80::1]:50000" -> "[fe80::1]"), otherwise the text before
// the first ':' ("10.0.0.5:50000" -> "10.0.0.5").
std::string LocalIPFromAddress(std::string_view address);

// Connect time limit of every dial.
inline constexpr int kDialTimeoutSeconds = 5;

class TCPClient {
 public:
  // Life-cycle states (GetState).
  static constexpr int kStateNew = LinkStates::kStateNew;
  static constexpr int kStateStopped = LinkStates::kStateStopped;
  static constexpr int kStateWorking = LinkStates::kStateWorking;
  static constexpr int kStateResetting = LinkStates::kStateResetting;
  // Connection states (IsConnected is true exactly for kConnConnected).
  static constexpr int kConnNone = LinkStates::kConnNone;
  static constexpr int kConnStartFailed = LinkStates::kConnStartFailed;
  static constexpr int kConnConnected = LinkStates::kConnConnected;
  static constexpr int kConnTransportFail = LinkStates::kConnTransportFail;

  TCPClient();
  ~TCPClient();
  TCPClient(const TCPClient&) = delete;
  TCPClient& operator=(const TCPClient&) = delete;

  // Stores a copy of the link settings (used by the next dial) and logs them.
  void SetConfig(const TCPClientConfig& config);
  TCPClientConfig GetConfig() const;
  // Stores a copy of the CMS configuration; only its ConnectionType is read.
  void Config(const types::CmsConfig& cms);
  // ConnectionType of the stored CMS configuration (0 before Config).
  [[nodiscard]] int GetType() const;

  [[nodiscard]] int GetState() const;
  void SetState(int state);
  [[nodiscard]] int GetConnState() const;
  [[nodiscard]] bool IsConnected() const;
  [[nodiscard]] int GetAbnormalCount() const;

  // From state 0 or 1: dials the receiver. Success: connected, state 2, true
  // (short mode closes the proof connection at once). Failure: connection state
  // 1, state unchanged, false. Other states: logged, false, nothing touched.
  bool Start();
  // Closes the persistent connection, connection state 0, state 1, true; in
  // state 1 logs and returns false.
  bool Stop();
  // State 3, close, redial: true and state 2 on success; false and state 3
  // (every send answers kNotConnected) until Stop on failure.
  bool Reset();
  // Connection state 6; state unchanged; true.
  bool MarkTransportFail();
  // Counts one abnormal exchange; at the second one, Reset and count 0. True.
  bool AddAbnormalCount();

  // Writes `message` (message `id`, see link/message_id.h), then one read
  // into `buffer` (the caller's buffer) within `timeoutSeconds`. A write fails
  // with kWriteFailed only when the receiver takes no byte for
  // `timeoutSeconds`, however long the whole write takes. State 1 ->
  // kStopped, state 3 -> kNotConnected, otherwise the short or persistent
  // exchange by connection type. Every failure has been logged once when
  // this returns.
  //
  // On the persistent connection an answer is only taken for `id` when no
  // answer to another message can still come on it (link/answer_ledger.h):
  // a connection that still owes one is replaced by a new one first. A
  // connection whose framing is lost (a write that failed, possibly
  // part-way) or that the receiver closed is closed, and the next exchange
  // dials a new one (kNotOpened when that fails).
  [[nodiscard]] Exchange SendRecvDataWithTimout(std::string_view message, std::span<char> buffer,
                                                int timeoutSeconds, MessageId id = kOwnMessage);
  // The same exchange, returning the code alone.
  [[nodiscard]] LinkResult SendRecvAckWithTimout(std::string_view message, std::span<char> buffer,
                                                 int timeoutSeconds, MessageId id = kOwnMessage);
  // One exchange over a fresh per-message connection, whatever the state and
  // connection type.
  [[nodiscard]] Exchange TestCon(std::string_view message, std::span<char> buffer,
                                 int timeoutSeconds);
  // Local IP of the last successful dial ("" before it).
  [[nodiscard]] std::string GetCurrentConLocalIP() const;

  // Dials `address`:`port` with the 5-second limit under LongConMutex; keeps the
  // connection in long mode, closes it at once in short mode. False (logged)
  // when the dial fails.
  bool createCon(const std::string& address, int port);
  // Closes the persistent connection under LongConMutex. True when none was
  // open (logged) or it closed; false (logged, connection kept) on failure.
  bool closeCon();
  // Exchange over the persistent connection, under LongConMutex for the whole
  // write-deadline-read sequence.
  [[nodiscard]] Exchange longConSendRecvTimout(std::string_view message, std::span<char> buffer,
                                               int timeoutSeconds, MessageId id = kOwnMessage);
  // Exchange over its own connection (dial, write, deadline, read, close); no lock.
  [[nodiscard]] Exchange shortConSendRecvTimout(std::string_view message, std::span<char> buffer,
                                                int timeoutSeconds);

 private:
  [[nodiscard]] int getCMSConType() const;
  // The dial of createCon and the close of closeCon; REQUIRES: LongConMutex held.
  bool dialLocked(const std::string& address, int port);
  bool closeLocked();
  // Write, deadline, read over a per-message connection.
  Exchange shortExchangeOn(int fd, std::string_view message, std::span<char> buffer,
                           int timeoutSeconds);
  // Makes the persistent connection fit to carry message `id`: dials again
  // when the link closed it itself, replaces it when it owes an answer to
  // another message, drops bytes nobody waits for. kAnswer when it is fit;
  // the exchange's result otherwise (logged). REQUIRES: LongConMutex held.
  LinkResult readyLongConFor(MessageId id);
  // Closes the persistent connection after its framing was lost; the next
  // exchange dials again. REQUIRES: LongConMutex held.
  void abandonLongCon();
  [[nodiscard]] TCPClientConfig configCopy() const;

  // Serialises dial, close and every exchange over LongCon_.
  std::mutex LongConMutex;
  platform::UniqueFd LongCon_;  // guarded by LongConMutex
  AnswerLedger owed_;           // answers LongCon_ owes; guarded by LongConMutex
  ReadLimit readLimit_;         // LongCon_'s receive time limit; guarded by LongConMutex
  bool redial_ = false;         // the link closed LongCon_ itself; guarded by LongConMutex

  // State, connection state and abnormal count, under their own lock.
  LinkStates states_;

  // Guards the fields below it.
  mutable std::shared_mutex TCPClientMutex;
  std::unique_ptr<types::CmsConfig> CmsInfo_;
  TCPClientConfig tcpInfo_;
  std::string localIP_;
};

}  // namespace cmslink
