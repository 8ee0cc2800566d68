#pragma once
// The serial link: writes a message to a serial port and reads one answer
// within the port's read time limit; also sends without waiting, reopens on
// request, and lists the machine's serial ports.
//
// Answers on a serial line cannot be made to go away (there is no connection
// to replace), and a CMS may leave a message unanswered, which would shift
// every later answer onto the wrong message if answers were simply counted.
// So (link/answer_ledger.h) the answer framing (SetAnswerFraming) cuts what
// arrives into answers, each of which takes the oldest owed message off the
// ledger, and a message goes out only on a clear line: while an answer to
// another message is owed, what arrives is dropped, until every such answer
// has come or been given up. Then only copies of the message are owed, and
// any answer is its own.
//
// An owed answer is given up kOwedAnswerWindows read limits plus a second
// after its message went out, or after the line last brought an answer (a
// CMS working through a backlog keeps its answers owed); one that nobody
// waits for (a message written by SendNotWaitAck) kUnreadAnswerWindow after
// its message. A message after one the CMS left unanswered therefore waits
// up to that long. An answer later than that is still taken for the next
// message's: that window is what remains on a line whose answers name no
// message. The windows are the line's own time, as its reads are.
//
// Thread safety: every method may be called from any thread. SerialComMutex
// serialises opening, closing and every exchange, so one message and its answer
// are never interleaved with another, and a close and reopen with the states
// they set are one step; SerialClientMutex guards single fields.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial_port.h"
#include "link/answer_ledger.h"
#include "link/link_result.h"
#include "link/link_states.h"

namespace cmslink {

struct SerialClientConfig {
  std::string SerialPort;    // port name as listed ("/dev/ttyS0"); default ""
  int SerialBaudRate = 0;    // bits per second; default 0
  int SerialDataBits = 0;    // data bits per character; default 0
  float SerialStopBits = 0;  // 1, 1.5 or 2 (others mean 1); default 0
  std::string SerialParity;  // "None", "Odd", "Even", "Mark" or "Space"; default ""
};

// "{SerialPort SerialBaudRate SerialDataBits SerialStopBits SerialParity}".
std::string ToText(const SerialClientConfig& config);

// Port settings from the link settings and the read limit from SerialTimeout
// (whole seconds; 0 or less means 10), with the note to log: unknown parity
// text.
struct SerialOpenPlan {
  platform::SerialSettings settings;
  int readTimeoutSeconds = 10;
  bool unknownParity = false;
};
SerialOpenPlan MakeSerialOpenPlan(const SerialClientConfig& config, int serialTimeout);

// The machine's serial port names sorted as text; on failure the error is
// logged and returned in `error` (and the list is empty).
std::vector<std::string> GetSerialPorts(std::string* error = nullptr);

// How many bytes at the start of `received` make up its first complete
// answer; 0 when it holds none yet.
using AnswerFraming = std::function<size_t(std::string_view received)>;

class SerialClient {
 public:
  // An owed answer is given up this many read limits, plus a second, after
  // its message went out.
  static constexpr int kOwedAnswerWindows = 3;
  // How long an answer nobody waits for is expected.
  static constexpr std::chrono::milliseconds kUnreadAnswerWindow{1000};
  // Received bytes that frame no answer are dropped beyond this size.
  static constexpr size_t kMaxUnframed = 4096;

  static constexpr int kStateNew = LinkStates::kStateNew;
  static constexpr int kStateStopped = LinkStates::kStateStopped;
  static constexpr int kStateWorking = LinkStates::kStateWorking;
  static constexpr int kStateResetting = LinkStates::kStateResetting;
  static constexpr int kConnNone = LinkStates::kConnNone;
  static constexpr int kConnOpenFailed = LinkStates::kConnStartFailed;
  static constexpr int kConnConnected = LinkStates::kConnConnected;
  static constexpr int kConnTransportFail = LinkStates::kConnTransportFail;

  SerialClient();
  ~SerialClient();
  SerialClient(const SerialClient&) = delete;
  SerialClient& operator=(const SerialClient&) = delete;

  // Stored; used at the next open.
  void SetConfig(const SerialClientConfig& config);
  [[nodiscard]] SerialClientConfig GetConfig() const;
  // Read time limit in seconds for every exchange; 0 or less means 10.
  void InitSerialTimeout(int seconds);
  // How answers are cut out of what the line brings. Without one, whatever
  // one read brings is one answer.
  void SetAnswerFraming(AnswerFraming framing);
  // The read limit the next open will use, in seconds.
  [[nodiscard]] int ReadTimeoutSeconds() const;

  // From state 0 or 1 with a port name set: opens the port. Success: connected,
  // state 2, true. Failure: connection state 1, false. Logged refusals otherwise.
  bool Start();
  // Closes, connection state 0, state 1, true; in state 1 logged and false.
  // Either way the port stays closed until the next Start: a reset still
  // under way (an alarm's recovery) does not reopen it.
  bool Stop();
  // State 3, close, reopen: true and state 2 on success; false and state 3
  // (every send answers kNotConnected) until Stop. Resets of several threads
  // run one after the other; the last one's outcome holds. After Stop (and
  // before the next Start) it opens nothing: false, state 1.
  bool Reset();
  bool MarkTransportFail();
  bool NotifyConAbnormal();
  bool AddAbnormalCount();

  [[nodiscard]] int GetState() const;
  void SetState(int state);
  [[nodiscard]] int GetConnState() const;
  [[nodiscard]] bool IsConnected() const;
  // A token that fires at the next change of IsConnected's answer (take it
  // before asking).
  [[nodiscard]] std::stop_token ConnChangedToken() { return states_.ConnChangedToken(); }

  // Write of message `id`, then answers read within the port's read limit
  // (`timeoutSeconds` is not used) until one falls to `id`, which is copied
  // into `buffer`. Codes: kNotConnected (resetting or port closed),
  // kStopped, kWriteFailed, kPartialRead (read error, no bytes passed on),
  // kAnswer with the count, kNoAnswer. Failures are logged.
  [[nodiscard]] Exchange SendRecvAckWithTimout(std::string_view message, std::span<char> buffer,
                                               int timeoutSeconds, MessageId id = kOwnMessage);
  // Write only: kAnswer when written. Its answer, should one come, is owed
  // for kUnreadAnswerWindow.
  [[nodiscard]] LinkResult SendNotWaitAck(std::string_view message, MessageId id = kOwnMessage);

 private:
  // Opens the port; REQUIRES: SerialComMutex held and port_ closed (an open
  // of the line while this client still holds it would find it locked).
  bool createCom();
  // Closes the port (port_ is empty afterwards); REQUIRES: SerialComMutex held.
  bool closeCon();
  // The steps before the write: settles what has arrived and clears the line
  // of answers owed to other messages; returns an answer to an earlier copy
  // of `id` that came meanwhile, if any. REQUIRES: SerialComMutex held.
  std::optional<std::string> prepareWrite(MessageId id);
  // Writes `message`; REQUIRES: SerialComMutex held and port_ open.
  LinkResult write(std::string_view message);
  // Reads what arrives within `waitMs` (0: what is there) into received_;
  // false with `error` set when the port failed. REQUIRES: SerialComMutex held.
  bool receive(int waitMs, std::string* error);
  // How long an answer that was waited for stays owed after its message went
  // out, or after the line last brought anything. REQUIRES: SerialComMutex held.
  [[nodiscard]] int64_t owedWindowMs() const { return int64_t{kOwedAnswerWindows} * readTimeoutMs_ + 1000; }
  // Cuts complete answers off received_, each taking the oldest owed message
  // off the ledger; stops at, and returns, the first one that can only be
  // `id`'s (nothing else is owed). REQUIRES: SerialComMutex held.
  std::optional<std::string> settle(MessageId id);

  // Serialises open, close and exchanges on port_.
  std::mutex SerialComMutex;
  std::unique_ptr<platform::SerialPort> port_;  // guarded by SerialComMutex
  int readTimeoutMs_ = 10000;                   // guarded by SerialComMutex; set at open
  std::string lastOpenError_;                   // guarded by SerialComMutex: of the last failed open
  bool stopped_ = false;                        // guarded by SerialComMutex: Stop came after the last Start
  AnswerLedger owed_;                           // guarded by SerialComMutex
  std::string received_;                        // guarded by SerialComMutex: bytes not yet framed
  AnswerFraming framing_;                       // guarded by SerialComMutex

  // State, connection state and abnormal count, under their own lock.
  LinkStates states_;

  // Guards the fields below it.
  mutable std::shared_mutex SerialClientMutex;
  SerialClientConfig SerialConfig_;
  int SerialTimeout_ = 0;
};

}  // namespace cmslink
