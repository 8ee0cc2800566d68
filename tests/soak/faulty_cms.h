#pragma once
// The CMS receiver of the soak: one loopback port whose receiver changes its
// behaviour on command (acknowledges, refuses with NAK or DUH, stays silent,
// closes the connection, answers after the time-out, or is down so that the
// port refuses connections), keeping one ledger over every receiver that ran
// on the port (fault_cms.h).
//
// Thread safety: every method may be called from any thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "integration/fault_cms.h"

namespace soak {

// kHeartbeatLate: alarms acknowledged at once, heartbeats (and link tests)
// acknowledged kLateMs late, beyond any time-out of the soak; kHeartbeatNever:
// alarms acknowledged, heartbeats never answered.
enum class Fault { kAck, kNak, kDuh, kSilent, kClose, kLate, kDown, kHeartbeatLate, kHeartbeatNever };
std::string_view ToText(Fault fault);
// Parses the ToText names.
bool ParseFault(std::string_view text, Fault* fault);

// Makes a started receiver of the plugin's protocol with these options, or null.
using ReceiverFactory = std::function<std::unique_ptr<faults::Cms>(const sim::ReceiverOptions&)>;

class FaultyCms {
 public:
  // The answer delay of kLate.
  static constexpr int64_t kLateMs = 1500;
  // The answer delay of heartbeats under kHeartbeatLate.
  static constexpr int64_t kHeartbeatLateMs = 2500;

  // Listens on a free loopback port, acknowledging.
  explicit FaultyCms(ReceiverFactory make);
  ~FaultyCms();
  FaultyCms(const FaultyCms&) = delete;
  FaultyCms& operator=(const FaultyCms&) = delete;

  // False when the first receiver did not start.
  [[nodiscard]] bool Ok() const;
  [[nodiscard]] int Port() const { return port_; }
  // Switches to `fault`; false when the receiver could not listen again.
  bool Set(Fault fault);
  // Ends the receiver; the ledger is final afterwards.
  void Stop();
  // Alarm messages read and acknowledgements sent, per event, so far.
  [[nodiscard]] std::map<int, faults::AckLedger::Entry> Ledger() const;

 private:
  // Ends the current receiver and keeps its ledger. REQUIRES: mu_ held.
  void Retire();

  const ReceiverFactory make_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::unique_ptr<faults::Cms> current_;  // guarded by mu_; null while down
  faults::AckLedger retired_;             // guarded by mu_
};

}  // namespace soak
