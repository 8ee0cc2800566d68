#pragma once
// CMS ends that misbehave on cue, for the fault matrix and the soak driver,
// each keeping a ledger of what it read and what it acknowledged per event:
// a receiver of any protocol that listens (the plugin dials it), dials (the
// plugin listens) or reads a serial line, a listener that hangs up on every
// connection it accepts, and a dialer that hangs up on every connection it
// makes.
//
// Events are told apart by their area and zone: the event with id n (0 to
// 99 999) carries area n / 1000 (two digits) and zone n % 1000 (three).
//
// Thread safety: every method may be called from any thread; Stop joins the
// CMS's threads, after which its ledger no longer changes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "sim/receiver_server.h"

namespace faults {

// Area and zone of event `id`, and back.
std::string AreaOf(int id);
std::string ZoneOf(int id);
std::optional<int> IdOf(std::string_view area, std::string_view zone);

// Alarm messages read and acknowledgements sent, per event id, and the
// heartbeats (every message without an event id) read.
class AckLedger {
 public:
  struct Entry {
    int64_t messages = 0;  // alarm messages of the event read
    int64_t acks = 0;      // ACK answers sent to them
    std::vector<int64_t> arrivalsMs;  // when each was read (steady clock)
  };
  // One alarm message of event `id` read.
  void RecordMessage(int id);
  // One heartbeat (or link test) read.
  void RecordHeartbeat();
  [[nodiscard]] std::vector<int64_t> HeartbeatArrivalsMs() const;
  // One of them answered with `answer` ("ack", "nak", "duh"), just before
  // the answer is written.
  void RecordAnswer(int id, std::string_view answer);
  [[nodiscard]] Entry Of(int id) const;
  [[nodiscard]] std::map<int, Entry> All() const;
  [[nodiscard]] int64_t Messages() const;
  [[nodiscard]] int64_t Acks() const;
  void Merge(const AckLedger& other);

 private:
  mutable std::mutex mu_;
  std::map<int, Entry> entries_;       // guarded by mu_
  std::vector<int64_t> heartbeatsMs_;  // guarded by mu_
};

// The steady clock in milliseconds, as the ledger records arrivals.
int64_t NowMs();

// How a CMS answers one message, by what it is: a heartbeat or link test
// (`id` empty), or the `nth` message of event `id` (from 1).
struct Turn {
  sim::AnswerMode mode = sim::AnswerMode::kAck;
  int64_t delayMs = 0;  // after reading it
};
using AnswerPlan = std::function<Turn(std::optional<int> id, int64_t nth)>;

// The event id of an alarm message from its report fields; nullopt for
// heartbeats, probes and anything unreadable. One per receiver protocol.
using IdReader = std::function<std::optional<int>(const nlohmann::ordered_json& fields)>;
std::optional<int> Dc09Id(const nlohmann::ordered_json& fields);
std::optional<int> ManitouId(const nlohmann::ordered_json& fields);
std::optional<int> SurgardId(const nlohmann::ordered_json& fields);

// What a CMS end does with what it reads.
class Cms {
 public:
  virtual ~Cms() = default;
  // Answer mode and delay of the answers from now on.
  virtual void SetAnswer(sim::AnswerMode mode, int64_t delayMs = 0) = 0;
  // Answers by the plan from now on (ACK and NAK; silence), instead of the
  // answer mode. Receivers only; others ignore it.
  virtual void SetPlan(AnswerPlan) {}
  // Ends the CMS; its ledger is final afterwards.
  virtual void Stop() = 0;
  // The port it listens on or dials; 0 for a line.
  [[nodiscard]] virtual int Port() const = 0;
  // Connections accepted, made or line openings.
  [[nodiscard]] virtual int64_t Sessions() const = 0;
  [[nodiscard]] const AckLedger& Ledger() const { return ledger_; }

 protected:
  AckLedger ledger_;
};

// The plan a receiver answers by, once set, with its count of messages by id.
// The turn of each message becomes the receiver's script for that message,
// so that its delay runs in the receiver's session like any scripted delay:
// nothing blocks, and other connections are served meanwhile.
class PlanHolder {
 public:
  void Set(AnswerPlan plan);
  // Where a message's turn goes: the receiver's SetScript.
  void SetSink(std::function<void(sim::AnswerScript)> sink);
  // Counts the next message with `id` and, while a plan is set, hands its
  // turn to the sink before the receiver decides the message's answer.
  void Apply(std::optional<int> id);

 private:
  std::mutex mu_;
  AnswerPlan plan_;                                  // guarded by mu_
  std::function<void(sim::AnswerScript)> sink_;      // guarded by mu_
  std::map<int, int64_t> seen_;                      // guarded by mu_; heartbeats under -1
};

// Receiver protocol P that also enters every alarm message it reads, and
// every ACK it makes, into a ledger (which must outlive it). The receiver
// makes an answer's bytes right before it writes them, after the script's
// delay: an ACK that a Stop cut short is not counted.
template <typename P>
struct LedgerProtocol : P {
  using Message = typename P::Message;
  AckLedger* ledger = nullptr;
  PlanHolder* plan = nullptr;
  IdReader ids;
  Message Parse(std::string_view raw) const {
    Message m = P::Parse(raw);
    const std::optional<int> id = ids(P::Fields(m));
    if (id) {
      ledger->RecordMessage(*id);
    } else {
      ledger->RecordHeartbeat();
    }
    plan->Apply(id);
    return m;
  }
  // P's answer, with or without the receiver's time (`now`).
  template <typename... Now>
    requires requires(const P& p, sim::AnswerMode mode, const Message& m, Now... now) { p.Answer(mode, m, now...); }
  std::string Answer(sim::AnswerMode mode, const Message& m, Now... now) const {
    std::string bytes = P::Answer(mode, m, now...);
    if (!bytes.empty()) {
      if (const std::optional<int> id = ids(P::Fields(m))) ledger->RecordAnswer(*id, sim::ToText(mode));
    }
    return bytes;
  }
};

// The script of "answer every message with `mode`, `delayMs` after it".
sim::AnswerScript Always(sim::AnswerMode mode, int64_t delayMs);

// A receiver of protocol P (sim::Dc09Protocol, sim::ManitouProtocol,
// sim::SurgardProtocol) over the sim receiver server.
template <typename P>
class ReceiverCms final : public Cms {
 public:
  // `options.script` sets the first answers.
  ReceiverCms(sim::ReceiverOptions options, IdReader ids, P protocol = {})
      : rx_(std::move(options), Counting(std::move(protocol), std::move(ids))) {
    plan_.SetSink([this](sim::AnswerScript script) { rx_.SetScript(std::move(script)); });
  }
  ~ReceiverCms() override { rx_.Stop(); }
  [[nodiscard]] bool Start(std::string* error) { return rx_.Start(error); }
  void SetAnswer(sim::AnswerMode mode, int64_t delayMs = 0) override {
    plan_.Set(nullptr);
    rx_.SetScript(Always(mode, delayMs));
  }
  void SetPlan(AnswerPlan plan) override {
    rx_.SetScript(Always(sim::AnswerMode::kAck, 0));
    plan_.Set(std::move(plan));
  }
  void Stop() override { rx_.Stop(); }
  int Port() const override { return rx_.Port(); }
  int64_t Sessions() const override { return rx_.Sessions(); }

 private:
  LedgerProtocol<P> Counting(P protocol, IdReader ids) {
    LedgerProtocol<P> counting;
    static_cast<P&>(counting) = std::move(protocol);
    counting.ledger = &ledger_;
    counting.plan = &plan_;
    counting.ids = std::move(ids);
    return counting;
  }

  PlanHolder plan_;
  sim::ProtocolReceiver<LedgerProtocol<P>> rx_;
};

// Listens on a loopback port and closes every connection as soon as it has
// accepted it.
class HangUpListener final : public Cms {
 public:
  HangUpListener();
  ~HangUpListener() override;
  [[nodiscard]] bool Ok() const { return listener_.Valid(); }
  void SetAnswer(sim::AnswerMode, int64_t = 0) override {}
  void Stop() override;
  int Port() const override { return port_; }
  int64_t Sessions() const override { return accepted_.load(); }

 private:
  platform::UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> accepted_{0};
  std::thread thread_;
};

// Dials a plugin that listens on `port`, again and again, and closes each
// connection at once.
class HangUpDialer final : public Cms {
 public:
  explicit HangUpDialer(int port);
  ~HangUpDialer() override;
  void SetAnswer(sim::AnswerMode, int64_t = 0) override {}
  void Stop() override;
  int Port() const override { return port_; }
  int64_t Sessions() const override { return dialed_.load(); }

 private:
  const int port_;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> dialed_{0};
  std::thread thread_;
};

}  // namespace faults
