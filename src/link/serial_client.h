#pragma once
// The serial link: writes a message to a serial port and reads one answer
// within the port's read time limit; also sends without waiting, reopens on
// request, and lists the machine's serial ports.
//
// Thread safety: every method may be called from any thread. SerialComMutex
// serialises opening, closing and every exchange, so one message and its answer
// are never interleaved with another; SerialClientMutex guards single fields.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial_port.h"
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
// (whole seconds; 0 or less means 10), with the notes to log: unknown parity
// text, and stop bits 1.5 (which the port cannot do).
struct SerialOpenPlan {
  platform::SerialSettings settings;
  int readTimeoutSeconds = 10;
  bool unknownParity = false;
  bool stopBitsRounded = false;
};
SerialOpenPlan MakeSerialOpenPlan(const SerialClientConfig& config, int serialTimeout);

// The machine's serial port names sorted as text; on failure the error is
// logged and returned in `error` (and the list is empty).
std::vector<std::string> GetSerialPorts(std::string* error = nullptr);

class SerialClient {
 public:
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
  // The read limit the next open will use, in seconds.
  [[nodiscard]] int ReadTimeoutSeconds() const;

  // From state 0 or 1 with a port name set: opens the port. Success: connected,
  // state 2, true. Failure: connection state 1, false. Logged refusals otherwise.
  bool Start();
  // Closes, connection state 0, state 1, true; in state 1 logged and false.
  bool Stop();
  // State 3, close, reopen: true and state 2 on success; false and state 3
  // (every send answers kNotConnected) until Stop.
  bool Reset();
  bool MarkTransportFail();
  bool NotifyConAbnormal();
  bool AddAbnormalCount();

  [[nodiscard]] int GetState() const;
  void SetState(int state);
  [[nodiscard]] int GetConnState() const;
  [[nodiscard]] bool IsConnected() const;

  // Flush, write, one read within the port's read limit (`timeoutSeconds` is
  // not used). Codes: kNotConnected (resetting or port closed), kStopped,
  // kWriteFailed, kPartialRead (read error, no bytes passed on), kAnswer with
  // the count, kNoAnswer. Failures are logged.
  [[nodiscard]] Exchange SendRecvAckWithTimout(std::string_view message, std::span<char> buffer,
                                               int timeoutSeconds);
  // Flush and write only: kAnswer when written.
  [[nodiscard]] LinkResult SendNotWaitAck(std::string_view message);

 private:
  bool createCom();  // takes SerialComMutex
  bool closeCon();   // takes SerialComMutex
  // Steps shared by both sends up to the write; REQUIRES: SerialComMutex held.
  LinkResult flushAndWrite(std::string_view message);

  // Serialises open, close and exchanges on port_.
  std::mutex SerialComMutex;
  std::unique_ptr<platform::SerialPort> port_;  // guarded by SerialComMutex
  int readTimeoutMs_ = 10000;                   // guarded by SerialComMutex; set at open

  // State, connection state and abnormal count, under their own lock.
  LinkStates states_;

  // Guards the fields below it.
  mutable std::shared_mutex SerialClientMutex;
  SerialClientConfig SerialConfig_;
  int SerialTimeout_ = 0;
};

}  // namespace cmslink
