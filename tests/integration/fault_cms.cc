/*
 * Implements the fault CMS helpers: event ids to two-digit area and three-digit zone and back, the
 * mutex-guarded AckLedger, and the PlanHolder that turns each message's planned Turn into a
 * one-step answer script for the receiver. It also holds one event-id reader per receiver protocol
 * and the two hang-up ends. LedgerProtocol's Parse and Answer feed the ledger and plan while the
 * receiver serves, and tests read them through All, Of and the totals. Each hang-up end runs one
 * background thread that loops until Stop sets stopping_ and joins it.
 */
#include "integration/fault_cms.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>


namespace faults {

// Thousands and ten-thousands digits, zero-padded: 12345 gives "12", 7 gives "00".
std::string AreaOf(int id) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", (id / 1000) % 100);
  return text;
}

// Last three digits: 12345 gives "345", 7 gives "007".
std::string ZoneOf(int id) {
  char text[8];
  std::snprintf(text, sizeof text, "%03d", id % 1000);
  return text;
}

// Sizes and digits are checked, then the five digits are read as one number: "12" and "345" give
// 12345; "1a" or a one-digit area gives nullopt.
std::optional<int> IdOf(std::string_view area, std::string_view zone) {
  if (area.size() != 2 || zone.size() != 3) return std::nullopt;
  int id = 0;
  for (char c : std::string(area) + std::string(zone)) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + (c - '0');
  }
  return id;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void AckLedger::RecordMessage(int id) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[id];
  ++e.messages;
  e.arrivalsMs.push_back(NowMs());
}

void AckLedger::RecordHeartbeat() {
  std::lock_guard lock(mu_);
  heartbeatsMs_.push_back(NowMs());
}

std::vector<int64_t> AckLedger::HeartbeatArrivalsMs() const {
  std::lock_guard lock(mu_);
  return heartbeatsMs_;
}

// Clearing seen_ makes nth count from 1 again under each new plan.
void PlanHolder::Set(AnswerPlan plan) {
  std::lock_guard lock(mu_);
  plan_ = std::move(plan);
  seen_.clear();
}

void PlanHolder::SetSink(std::function<void(sim::AnswerScript)> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void PlanHolder::Apply(std::optional<int> id) {
  std::lock_guard lock(mu_);
  // Without both a plan and a sink nothing is counted, so nth counts only messages read while a
  // plan is set.
  if (!plan_ || !sink_) return;
  // Heartbeats (no id) share key -1, which IdOf never yields; the third message of event 12345
  // gets nth 3.
  const int64_t nth = ++seen_[id.value_or(-1)];
  const Turn turn = plan_(id, nth);
  sink_(Always(turn.mode, turn.delayMs));
}

void AckLedger::RecordAnswer(int id, std::string_view answer) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[id];
  // Any other answer still creates the entry but adds nothing to it.
  if (answer == "ack") ++e.acks;
}

AckLedger::Entry AckLedger::Of(int id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? Entry{} : it->second;
}

std::map<int, AckLedger::Entry> AckLedger::All() const {
  std::lock_guard lock(mu_);
  return entries_;
}

int64_t AckLedger::Messages() const {
  int64_t n = 0;
  for (auto& [id, e] : All()) n += e.messages;
  return n;
}

int64_t AckLedger::Acks() const {
  int64_t n = 0;
  for (auto& [id, e] : All()) n += e.acks;
  return n;
}

// Copies `other` before locking mu_, so two ledgers' mutexes are never held at once. Only messages
// and acks are added; arrival times and heartbeats are not.
void AckLedger::Merge(const AckLedger& other) {
  std::map<int, Entry> theirs = other.All();
  std::lock_guard lock(mu_);
  for (auto& [id, e] : theirs) {
    entries_[id].messages += e.messages;
    entries_[id].acks += e.acks;
  }
}

// Example: data "[#1234|1130 01 005]" gives cid "1130 01 005", area "01", zone "005" and id 1005.
std::optional<int> Dc09Id(const nlohmann::ordered_json& fields) {
  // Contact ID data: "[#<account>|<code> <area> <zone>]".
  const std::string data = fields.value("data", "");
  const size_t bar = data.find('|');
  // The closing bracket is looked for only after the bar.
  const size_t end = data.find(']', bar == std::string::npos ? 0 : bar);
  if (bar == std::string::npos || end == std::string::npos) return std::nullopt;
  const std::string cid = data.substr(bar + 1, end - bar - 1);
  const size_t first = cid.find(' ');
  const size_t second = first == std::string::npos ? first : cid.find(' ', first + 1);
  if (second == std::string::npos) return std::nullopt;
  return IdOf(std::string_view(cid).substr(first + 1, second - first - 1),
              std::string_view(cid).substr(second + 1));
}

std::optional<int> ManitouId(const nlohmann::ordered_json& fields) {
  if (fields.value("kind", "") != "alarm") return std::nullopt;
  return IdOf(fields.value("area", ""), fields.value("zone", ""));
}

std::optional<int> SurgardId(const nlohmann::ordered_json& fields) {
  if (fields.value("kind", "") != "alarm") return std::nullopt;
  return IdOf(fields.value("area", ""), fields.value("zone", ""));
}

sim::AnswerScript Always(sim::AnswerMode mode, int64_t delayMs) {
  return {sim::ScriptStep{mode, 1, delayMs}};
}

// ---- HangUpListener ----

HangUpListener::HangUpListener() {
  std::string error;
  listener_ = platform::ListenTcp("127.0.0.1", 0, &error);
  if (!listener_) return;
  port_ = platform::LocalPort(listener_.Get());
  thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listener_.Get(), POLLIN, 0};
      // The 20 ms poll timeout means stopping_ is checked at least that often, so Stop returns
      // soon.
      if (::poll(&p, 1, 20) <= 0) continue;
      std::string ignored;
      platform::UniqueFd con = platform::Accept(listener_.Get(), &ignored);
      if (con) ++accepted_;
    }  // each accepted connection closes at the end of its turn
  });
}

HangUpListener::~HangUpListener() { Stop(); }

// The joinable check makes a second Stop, such as the destructor's after an explicit one, return
// at once.
void HangUpListener::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

// ---- HangUpDialer ----

HangUpDialer::HangUpDialer(int port) : port_(port) {
  thread_ = std::thread([this] {
    while (!stopping_) {
      std::string ignored;
      platform::UniqueFd con = platform::DialTcp("127.0.0.1", port_, 1, &ignored);
      if (con) ++dialed_;
      // The pause keeps dials at least 20 ms apart.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

HangUpDialer::~HangUpDialer() { Stop(); }

void HangUpDialer::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace faults
