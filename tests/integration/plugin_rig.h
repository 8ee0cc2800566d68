#pragma once
// One plugin object of any of the three kinds, in-process on a fake clock,
// behind one face for the fault matrix: link settings of any mode, Start,
// Notify, Stop, the client pair's current link, the notices it wrote, and
// CMS ends that speak its protocol (fault_cms.h).
//
// Time: every wait of the plugin runs on the rig's FakeClock, which the
// test moves (Drive, Until: 100 ms of fake time per step, with a moment of
// real time after each). Socket and serial read deadlines stay real time.
//
// Thread safety: Notify may run on several threads at once, beside one
// thread that moves the clock; everything else from the test's thread. At
// most one rig exists at a time (it owns the process's notice output).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/applog.h"
#include "common/clock.h"
#include "integration/fault_cms.h"
#include "link/tcp_multi_client.h"
#include "types/event_records.h"

namespace faults {

enum class PluginKind { kPomerin, kManitou, kTavisk };
std::string_view ToText(PluginKind kind);

// Which link the settings select (server and serial exist in tavisk only).
enum class LinkMode { kClient, kServer, kSerial };

struct LinkSetup {
  LinkMode mode = LinkMode::kClient;
  int port = 0;            // client: the primary receiver's; server: the port listened on
  int secondaryPort = 0;   // client: the secondary receiver's; 0 = none
  std::string serialPath;  // serial: the line
  int retransmissions = 2;
  int responseTimeout = 1;
  int heartbeatInterval = 0;         // seconds of the fake clock; 0: no heartbeats
  bool recvComHeartbeatAck = false;  // tavisk, serial: heartbeat answers are read
};

class Rig {
 public:
  virtual ~Rig();

  // Forwarding rules (every class on) and the plugin's settings for `link`.
  virtual void Configure(const LinkSetup& link) = 0;
  virtual void Start() = 0;
  // Notify with one alarm event per id (key "e<id>", area and zone by id);
  // returns the events as the reply has them, in order. Blocks as Notify does.
  virtual std::vector<types::InterEventData> Notify(const std::vector<int>& ids) = 0;
  // Stop; blocks until the send runs have left, so the clock must move.
  virtual void Stop() = 0;
  // The client pair's current link.
  virtual cmslink::CurrentConInfo CurrentLink() = 0;
  // Server mode: a CMS connection is held.
  virtual bool ServerHasCms() = 0;
  // A started CMS of the plugin's protocol that listens on `port` (0: a free
  // one), one that dials the plugin's server on `port`, or one on a serial
  // line; null (with a test failure) when it cannot start.
  virtual std::unique_ptr<Cms> ListeningCms(sim::AnswerMode mode, int64_t delayMs, int port = 0) = 0;
  virtual std::unique_ptr<Cms> DialingCms(int port, sim::AnswerMode mode, int64_t delayMs) = 0;
  // A started CMS of the plugin's protocol that reads the serial line `path`.
  virtual std::unique_ptr<Cms> SerialCms(const std::string& path, sim::AnswerMode mode, int64_t delayMs) = 0;

  // Notices written so far with notice status `status` (1 sending, 2 reply,
  // 3 forwarded, 4 not forwarded).
  [[nodiscard]] int64_t Notices(int status) const;

  // Moves the clock until `done` holds or `fakeLimit` has passed; whether it held.
  bool Until(const std::function<bool()>& done,
             std::chrono::milliseconds fakeLimit = std::chrono::minutes(5));

  common::FakeClock& clock() { return clock_; }
  applog::Capture& log() { return log_; }

 protected:
  Rig();
  void RecordNotice(std::string_view value);

  common::FakeClock clock_;
  applog::Capture log_;

 private:
  mutable std::mutex mu_;
  std::vector<int64_t> noticeStatuses_;  // guarded by mu_
  struct NoticeScope;
  std::unique_ptr<NoticeScope> notices_;
};

std::unique_ptr<Rig> MakeRig(PluginKind kind);

// Blocking calls on threads of their own.
class Calls {
 public:
  ~Calls();
  void Run(std::function<void()> call);
  [[nodiscard]] bool AllDone() const;
  void Join();

 private:
  std::vector<std::thread> threads_;
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace faults
