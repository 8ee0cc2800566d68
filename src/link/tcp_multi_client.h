#pragma once
// One logical TCP link to the CMS made of a primary and an optional secondary
// TCPClient: sends every exchange over the current one, and once the owner has
// reported the current link as abnormal, a timer task (one tick every 5
// seconds of the injected clock) probes the receivers with a protocol
// heartbeat and brings a link back, always preferring the primary.
//
// Thread safety: every method may be called from any thread. CacheMutex guards
// single fields only; probes, starts and stops run without it, so a report may
// overlap a running tick (the tick's later writes win). Stop waits until a
// running tick has finished. Lock order: CacheMutex before a link's own locks.
// Stop must not be called from inside a callback (it would wait for itself).

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "common/change_signal.h"
#include "common/clock.h"
#include "link/link_result.h"
#include "link/tcp_client.h"

namespace cmslink {

struct TCPMultiClientConfig {
  std::string FirstAddress;   // primary receiver address; default ""
  int FirstPort = 0;          // primary receiver port; default 0
  bool SecondEnable = false;  // secondary configured; default false
  std::string SecondAddress;  // secondary receiver address; default ""
  int SecondPort = 0;         // secondary receiver port; default 0
  int ConnectionType = 0;     // of both links: 0 long, 1 short; default 0
};

// "{FirstAddress FirstPort SecondEnable SecondAddress SecondPort ConnectionType}".
std::string ToText(const TCPMultiClientConfig& config);

// The current link.
struct MultiClientConSate {
  bool IsConnected = false;
  int ClientObjectType = 0;  // 1 primary, 2 secondary, 0 after Stop
};

// Decides whether a probe answer is valid; gets the whole 256-byte receive
// buffer (the answer followed by zero bytes).
using VerifyHBCallback = std::function<bool(std::span<const char>)>;
// Builds the probe message.
using MakeHBCallback = std::function<std::string()>;

// Result of SendAndRecv: the exchange and the link type that was current.
struct MultiExchange {
  LinkResult code = LinkResult::kNotConnected;
  size_t bytes = 0;
  int linkType = 0;
};

// Result of GetCurrentConInfo.
struct CurrentConInfo {
  bool connected = false;
  std::string address;
  int port = 0;
  int linkType = 0;
};

class TCPMultiClient {
 public:
  // Probing modes (detection modes).
  static constexpr int kModeNone = 0;
  static constexpr int kModeOnlyFirst = 1;
  static constexpr int kModeFirstToSecond = 2;
  static constexpr int kModeSecondToFirst = 3;
  // Link types.
  static constexpr int kFirst = 1;
  static constexpr int kSecond = 2;
  // Time between two ticks of the timer task.
  static constexpr std::chrono::milliseconds kTick{5000};
  // Answer time limit and buffer size of a probe.
  static constexpr int kProbeTimeoutSeconds = 10;
  static constexpr size_t kProbeBufferSize = 256;

  // `clock` drives the timer task and must outlive this object.
  explicit TCPMultiClient(common::Clock& clock = common::SystemClock());
  // Ends the timer task if one runs (without the Stop log lines).
  ~TCPMultiClient();
  TCPMultiClient(const TCPMultiClient&) = delete;
  TCPMultiClient& operator=(const TCPMultiClient&) = delete;

  // Stores the settings and configures the primary, and the secondary only when
  // SecondEnable is set (a disabled secondary keeps its previous settings).
  void SetConfig(const TCPMultiClientConfig& config);
  [[nodiscard]] TCPMultiClientConfig GetConfig() const;

  // Starts the timer task (once), checks the primary settings (false, logged,
  // when the address is empty or the port outside 1..65535; the task keeps
  // running in mode 0 until Stop), then starts the primary: connected -> current
  // (connected, 1); not reachable -> mode 2 with a secondary configured, else 1.
  // True unless the settings are invalid.
  bool Start();
  // Ends the timer task (waiting for a running tick), mode 0, current
  // (not connected, 0), stops both links. True. Safe without a prior Start.
  bool Stop();

  bool StartPrimary();
  bool StopPrimary();
  bool StartSecondary();
  bool StopSecondary();

  // The owner reports the current link as abnormal: stops the link(s) and sets
  // the probing mode so the timer task brings a link back.
  bool NotifyConAbnormal();

  // Exchange of message `id` over the current link: kNotConnected without
  // sending when it is not connected; otherwise the link's
  // SendRecvDataWithTimout. The current link type is returned in every case.
  [[nodiscard]] MultiExchange SendAndRecv(std::string_view message, std::span<char> buffer,
                                          int timeoutSeconds, MessageId id = kOwnMessage);

  // Type 1: the primary's configured address and port; otherwise the secondary's.
  [[nodiscard]] CurrentConInfo GetCurrentConInfo() const;
  // (false, "") when not connected; else (true, local IP of the current link).
  [[nodiscard]] std::pair<bool, std::string> GetCurrentConLocalInfo() const;
  [[nodiscard]] bool IsConnected() const;
  // A token that fires at the next change of what GetCurrentConInfo reports
  // (take it before asking).
  [[nodiscard]] std::stop_token ConStateChangedToken() { return conStateChanged_.Token(); }

  bool AttachDetectCallback(VerifyHBCallback callback);
  bool AttachMakeHBCallback(MakeHBCallback callback);
  bool DetachDetectCallback(VerifyHBCallback ignored = nullptr);
  bool DetachMakeHBCallback(MakeHBCallback ignored = nullptr);

  // One probe of link `type` (1 primary, otherwise secondary): a heartbeat over
  // a fresh connection to the configured address, 10-second answer limit,
  // then the verify callback on the whole 256-byte buffer. True when it passed.
  bool TestClient(int type);

  // Test and diagnostics access.
  [[nodiscard]] int getDetectMode() const;
  [[nodiscard]] MultiClientConSate getClientConState() const;
  // One tick of the timer task, by mode.
  void timerProc();
  // Ticks the timer task has completed since construction.
  [[nodiscard]] uint64_t CompletedTicks() const { return completedTicks_.load(); }
  TCPClient& FirstClient() { return FirstClient_; }
  TCPClient& SecondClient() { return SecondClient_; }

 private:
  void setClientConState(bool connected, int type);
  void setDetectMode(int mode);
  [[nodiscard]] bool isMainAndBackConfiged() const;
  void handleMultiClientProc(std::stop_token stop);
  // Probes link `type`; when it passes, starts it and makes it current (mode 0
  // for the primary, 3 for the secondary) or logs the failed start. Returns
  // whether the probe passed.
  bool probeAndStart(int type);
  void tickOnlyFirst();
  void tickFirstToSecond();
  void tickSecondToFirst();

  common::Clock& clock_;
  std::atomic<uint64_t> completedTicks_{0};

  // Guards the fields below it.
  mutable std::mutex CacheMutex;
  TCPMultiClientConfig config_;
  MultiClientConSate ClientConState_;
  int detectionMode_ = kModeNone;
  VerifyHBCallback detectFnCallback_;
  MakeHBCallback makeHBFnCallback_;

  TCPClient FirstClient_;
  TCPClient SecondClient_;

  // Guards the timer task's handle (Start/Stop/destructor).
  std::mutex taskMutex_;
  std::jthread task_;  // guarded by taskMutex_
  common::ChangeSignal conStateChanged_;
};

}  // namespace cmslink
