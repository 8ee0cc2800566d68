/*
 * Holds a primary and a secondary TCPClient and one cached record of which link is current and
 * whether it is connected; SendAndRecv routes each exchange by that record. Start launches a
 * jthread that wakes every kTick and runs timerProc, which acts on detectionMode_. Start and
 * NotifyConAbnormal set that mode after a failure. A passing heartbeat probe followed by a link's
 * Start sets it to none for the primary or second-to-first for the secondary. Probes use the
 * owner's callbacks over per-message connections, and each real change of the record fires
 * conStateChanged_.
 */
#include "link/tcp_multi_client.h"

#include <exception>
#include <vector>

#include "common/applog.h"

namespace cmslink {

std::string ToText(const TCPMultiClientConfig& c) {
  return fmt::format("{{{} {} {} {} {} {}}}", c.FirstAddress, c.FirstPort, c.SecondEnable,
                     c.SecondAddress, c.SecondPort, c.ConnectionType);
}

TCPMultiClient::TCPMultiClient(common::Clock& clock) : clock_(clock) {}

// Taking taskMutex_ stops a concurrent Start or Stop from swapping the handle while the task is
// ended.
TCPMultiClient::~TCPMultiClient() {
  std::lock_guard lock(taskMutex_);
  common::StopAndJoin(task_);
}

// Both links are configured while CacheMutex is held, following the lock order CacheMutex before a
// link's own locks.
void TCPMultiClient::SetConfig(const TCPMultiClientConfig& config) {
  std::lock_guard lock(CacheMutex);
  config_ = config;
  applog::Slow("Config:{}", ToText(config_));
  FirstClient_.SetConfig({config.FirstAddress, config.FirstPort, config.ConnectionType});
  if (config.SecondEnable) {
    SecondClient_.SetConfig({config.SecondAddress, config.SecondPort, config.ConnectionType});
  }
}

TCPMultiClientConfig TCPMultiClient::GetConfig() const {
  std::lock_guard lock(CacheMutex);
  return config_;
}

// Only a real change fires the signal, and only after CacheMutex is released: setting (false, 1)
// twice fires once.
void TCPMultiClient::setClientConState(bool connected, int type) {
  bool changed;
  {
    std::lock_guard lock(CacheMutex);
    changed = ClientConState_.IsConnected != connected || ClientConState_.ClientObjectType != type;
    ClientConState_.IsConnected = connected;
    ClientConState_.ClientObjectType = type;
    applog::Slow("set {},{}", connected, type);
  }
  if (changed) conStateChanged_.Notify();
}

MultiClientConSate TCPMultiClient::getClientConState() const {
  std::lock_guard lock(CacheMutex);
  return ClientConState_;
}

void TCPMultiClient::setDetectMode(int mode) {
  std::lock_guard lock(CacheMutex);
  detectionMode_ = mode;
}

int TCPMultiClient::getDetectMode() const {
  std::lock_guard lock(CacheMutex);
  return detectionMode_;
}

// Needs the primary address, SecondEnable and a secondary address; ports are not checked here.
bool TCPMultiClient::isMainAndBackConfiged() const {
  std::lock_guard lock(CacheMutex);
  return !config_.FirstAddress.empty() && config_.SecondEnable && !config_.SecondAddress.empty();
}

bool TCPMultiClient::StartPrimary() { return FirstClient_.Start(); }
bool TCPMultiClient::StopPrimary() { return FirstClient_.Stop(); }
bool TCPMultiClient::StartSecondary() { return SecondClient_.Start(); }
bool TCPMultiClient::StopSecondary() { return SecondClient_.Stop(); }

// The task starts before the settings are checked, so invalid settings still leave it ticking in
// mode 0, doing nothing, until Stop.
bool TCPMultiClient::Start() {
  applog::Slow("TCPMultiClient start enter");
  {
    std::lock_guard lock(taskMutex_);
    if (!task_.joinable()) {
      applog::Slow("stopch init");
      task_ = std::jthread([this](std::stop_token stop) { handleMultiClientProc(stop); });
    }
  }
  applog::Slow("start proc over");

  TCPMultiClientConfig cfg = GetConfig();
  if (cfg.FirstAddress.empty() || cfg.FirstPort < 1 || cfg.FirstPort > 65535) {
    applog::Error("invaild add:{}, port:{}", cfg.FirstAddress, cfg.FirstPort);
    return false;
  }
  // The primary is made current but not connected before the dial, so a send during Start answers
  // kNotConnected.
  setClientConState(false, kFirst);
  if (FirstClient_.Start()) {
    setClientConState(true, kFirst);
  } else {
    applog::Slow("start first fail");
    // The record stays (false, 1) until a tick's probe passes.
    setDetectMode(isMainAndBackConfiged() ? kModeFirstToSecond : kModeOnlyFirst);
  }
  return true;
}

bool TCPMultiClient::Stop() {
  applog::Slow("TCPMultiClient Stop enter!");
  {
    std::lock_guard lock(taskMutex_);
    if (task_.joinable()) {
      // The task takes the request between ticks; a running tick finishes first.
      common::RequestStop(task_);
      applog::Slow("ch wirte");
      // The join runs with taskMutex_ held, so a concurrent Start waits and cannot launch a second
      // task before this one has ended.
      task_.join();
      task_ = std::jthread();
      applog::Slow("proc wait over");
    }
  }
  // Set after the task has ended, so no tick can overwrite mode 0 or link type 0.
  setDetectMode(kModeNone);
  setClientConState(false, 0);
  (void)FirstClient_.Stop();
  (void)SecondClient_.Stop();
  applog::Slow("TCPMultiClient Stop leave");
  return true;
}

// Without a full secondary only the primary is stopped, and probing stays on it. Otherwise both
// are stopped and the mode follows the current type: 1 gives first-to-second, 2 gives
// second-to-first. With type 0 (after Stop) both links are stopped but the mode and record stay
// unchanged.
bool TCPMultiClient::NotifyConAbnormal() {
  if (!isMainAndBackConfiged()) {
    (void)FirstClient_.Stop();
    applog::Slow("notify abnormal, stop main and back");
    setClientConState(false, kFirst);
    setDetectMode(kModeOnlyFirst);
    return true;
  }
  MultiClientConSate cur = getClientConState();
  applog::Slow("notify abnormal, check current:{},{}", cur.IsConnected, cur.ClientObjectType);
  (void)FirstClient_.Stop();
  (void)SecondClient_.Stop();
  applog::Slow("notify abnormal, stop main and back");
  if (cur.ClientObjectType == kFirst) {
    setClientConState(false, kFirst);
    setDetectMode(kModeFirstToSecond);
  } else if (cur.ClientObjectType == kSecond) {
    setClientConState(false, kSecond);
    setDetectMode(kModeSecondToFirst);
  }
  return true;
}

MultiExchange TCPMultiClient::SendAndRecv(std::string_view message, std::span<char> buffer,
                                          int timeoutSeconds, MessageId id) {
  // The record is read once; a switch after this point is not seen by this exchange, and the
  // returned linkType is the one used.
  MultiClientConSate cur = getClientConState();
  if (!cur.IsConnected) return {LinkResult::kNotConnected, 0, cur.ClientObjectType};
  TCPClient& link = cur.ClientObjectType == kFirst ? FirstClient_ : SecondClient_;
  Exchange ex = link.SendRecvDataWithTimout(message, buffer, timeoutSeconds, id);
  return {ex.code, ex.bytes, cur.ClientObjectType};
}

// Link type 0 also falls through to the secondary's address and port.
CurrentConInfo TCPMultiClient::GetCurrentConInfo() const {
  std::lock_guard lock(CacheMutex);
  if (ClientConState_.ClientObjectType == kFirst) {
    return {ClientConState_.IsConnected, config_.FirstAddress, config_.FirstPort, kFirst};
  }
  return {ClientConState_.IsConnected, config_.SecondAddress, config_.SecondPort, kSecond};
}

std::pair<bool, std::string> TCPMultiClient::GetCurrentConLocalInfo() const {
  MultiClientConSate cur = getClientConState();
  if (!cur.IsConnected) return {false, ""};
  const TCPClient& link = cur.ClientObjectType == kFirst ? FirstClient_ : SecondClient_;
  return {true, link.GetCurrentConLocalIP()};
}

bool TCPMultiClient::IsConnected() const { return GetCurrentConInfo().connected; }

bool TCPMultiClient::AttachDetectCallback(VerifyHBCallback callback) {
  std::lock_guard lock(CacheMutex);
  detectFnCallback_ = std::move(callback);
  return true;
}

bool TCPMultiClient::AttachMakeHBCallback(MakeHBCallback callback) {
  std::lock_guard lock(CacheMutex);
  makeHBFnCallback_ = std::move(callback);
  return true;
}

// The argument is ignored; the stored callback is always cleared.
bool TCPMultiClient::DetachDetectCallback(VerifyHBCallback) {
  std::lock_guard lock(CacheMutex);
  detectFnCallback_ = nullptr;
  return true;
}

bool TCPMultiClient::DetachMakeHBCallback(MakeHBCallback) {
  std::lock_guard lock(CacheMutex);
  makeHBFnCallback_ = nullptr;
  return true;
}

// Without a make callback the probe fails at once. Without a verify callback, any non-empty answer
// passes.
bool TCPMultiClient::TestClient(int type) {
  MakeHBCallback make;
  VerifyHBCallback verify;
  {
    // Copies, so a probe never runs a callback that is being replaced.
    std::lock_guard lock(CacheMutex);
    make = makeHBFnCallback_;
    verify = detectFnCallback_;
  }
  std::string message;
  if (make) {
    message = make();
  } else {
    applog::Error("test con fail, client type:{}, no heartbeat callback", type);
    return false;
  }
  // Zero-filled, so the verify callback sees the answer followed by zeros; a longer answer is cut
  // at 256 bytes by the single read.
  std::vector<char> buffer(kProbeBufferSize, 0);
  TCPClient& link = type == kFirst ? FirstClient_ : SecondClient_;
  // The per-message path runs whatever the connection type and link state, so a probe leaves the
  // persistent connection alone.
  Exchange ex = link.shortConSendRecvTimout(message, buffer, kProbeTimeoutSeconds);
  if (ex.code != LinkResult::kAnswer || ex.bytes == 0) {
    applog::Slow("test con fail, client type:{}, ret:{}, recvData len:{}", type,
                 static_cast<int>(ex.code), ex.bytes);
    return false;
  }
  if (!verify) return true;
  return verify(std::span<const char>(buffer.data(), buffer.size()));
}

// Returns the probe result, not the start result. A probe that passes while Start fails still
// stops the tick from trying the other link, and the mode stays, so the next tick probes again.
bool TCPMultiClient::probeAndStart(int type) {
  if (!TestClient(type)) return false;
  TCPClient& link = type == kFirst ? FirstClient_ : SecondClient_;
  if (link.Start()) {
    setClientConState(true, type);
    // Making the secondary current sets mode 3, so later ticks keep looking for the primary.
    setDetectMode(type == kFirst ? kModeNone : kModeSecondToFirst);
  } else if (type == kFirst) {
    applog::Slow("FirstClient test ok but start fail");
  } else {
    applog::Slow("SecondClient test ok but start fail");
  }
  return true;
}

void TCPMultiClient::tickOnlyFirst() {
  applog::Slow("ONLY_FIRST");
  if (probeAndStart(kFirst)) return;
  applog::Slow("FirstClient test fail");
  // The mode stays 1, so the next tick probes the primary again.
  setClientConState(false, kFirst);
}

void TCPMultiClient::tickFirstToSecond() {
  applog::Slow("FIRST_TO_SECOND");
  if (probeAndStart(kFirst)) return;
  applog::Slow("FirstClient test fail, to test second");
  if (!probeAndStart(kSecond)) applog::Slow("FirstClient test fail, second test fail");
}

void TCPMultiClient::tickSecondToFirst() {
  applog::Slow("SECOND_TO_FIRST");
  // Once the primary is back it is current; the secondary keeps running until
  // the next report or Stop.
  if (probeAndStart(kFirst)) return;
  MultiClientConSate cur = getClientConState();
  // When the primary fails its probe and the secondary is already current and connected, the
  // secondary is not probed again.
  if (cur.ClientObjectType == kSecond && cur.IsConnected) return;
  (void)probeAndStart(kSecond);
}

void TCPMultiClient::timerProc() {
  // Mode 0 and any unknown value do nothing.
  switch (getDetectMode()) {
    case kModeOnlyFirst: tickOnlyFirst(); break;
    case kModeFirstToSecond: tickFirstToSecond(); break;
    case kModeSecondToFirst: tickSecondToFirst(); break;
    default: break;
  }
}

// Catch-up example with a 5000 ms tick: next is 10000 and the tick ends at 22000. next becomes
// 15000, missed is (22000-15000)/5000 = 1, so next is 20000, which is already due. The loop runs
// the next tick at once instead of running two.
void TCPMultiClient::handleMultiClientProc(std::stop_token stop) {
  try {
    applog::Slow("enter handle Multi proc");
    const int64_t tickMs = kTick.count();
    int64_t next = clock_.NowMonotonicMs() + tickMs;
    while (!stop.stop_requested()) {
      int64_t now = clock_.NowMonotonicMs();
      // A false from SleepFor ends the loop without running a tick.
      if (next > now && !clock_.SleepFor(std::chrono::milliseconds(next - now), stop)) break;
      if (stop.stop_requested()) break;
      timerProc();
      // Counted only after a tick has run, never when the loop leaves during the wait.
      ++completedTicks_;
      // Ticks that fell due while this one ran collapse into one, run at once.
      next += tickMs;
      now = clock_.NowMonotonicMs();
      if (next <= now) {
        int64_t missed = (now - next) / tickMs;
        next += missed * tickMs;
      }
    }
    applog::Slow("ch:{}", true);
    applog::Slow("MAIN stop proc");
  } catch (const std::exception& e) {
    applog::Error("multi client proc fail:{}", e.what());
  } catch (...) {
    applog::Error("multi client proc fail: unknown error");
  }
}

}  // namespace cmslink
