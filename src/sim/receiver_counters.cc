/*
 * Keeps a receiver's statistics behind one mutex, so connection threads may count while a stats
 * thread reads. Every Count method takes the lock for one small update, and ToJson takes a
 * snapshot of all counts under the same lock, in a fixed key order.
 */
#include "sim/receiver_counters.h"

namespace sim {

void ReceiverCounters::CountMessage(std::string_view kind, unsigned faults) {
  // The kind comes from the peer, so it is cut to 32 characters, and an empty kind becomes
  // "unreadable" rather than a blank key.
  std::string name(kind.empty() ? std::string_view("unreadable") : kind.substr(0, 32));
  std::lock_guard lock(mu_);
  ++total_;
  auto it = kinds_.find(name);
  // Once kMaxKinds kinds are held, a new kind is counted under "other"; try_emplace adds "other"
  // when it is absent and keeps its count when it is present.
  if (it == kinds_.end() && kinds_.size() >= kMaxKinds) it = kinds_.try_emplace("other", 0).first;
  if (it == kinds_.end()) it = kinds_.emplace(std::move(name), 0).first;
  ++it->second;
  // Each flag bumps its own counter, so a message with both CRC and length faults counts under
  // both.
  if (faults & kFaultCrc) ++crc_;
  if (faults & kFaultLength) ++length_;
  if (faults & kFaultDecrypt) ++decrypt_;
  if (faults & kFaultFormat) ++format_;
  if (faults & kFaultOversized) ++oversized_;
}

void ReceiverCounters::CountUnreadable(size_t bytes) {
  std::lock_guard lock(mu_);
  ++unreadableReports_;
  unreadableBytes_ += static_cast<int64_t>(bytes);
}

void ReceiverCounters::CountConnectionRefused() {
  std::lock_guard lock(mu_);
  ++refusedConnections_;
}

void ReceiverCounters::CountRefusal(Refusal refusal) {
  if (refusal == Refusal::kNone) return;
  std::lock_guard lock(mu_);
  // Indexed by the enum's value; refused_ has one slot for each of the six Refusal values.
  ++refused_[static_cast<int>(refusal)];
}

void ReceiverCounters::CountAnswer(AnswerMode answer) {
  std::lock_guard lock(mu_);
  // Indexed by the AnswerMode value into the five slots of answers_.
  ++answers_[static_cast<int>(answer)];
}

void ReceiverCounters::CountConnectionOpened() {
  std::lock_guard lock(mu_);
  ++opened_;
}

void ReceiverCounters::CountConnectionClosed() {
  std::lock_guard lock(mu_);
  ++closed_;
}

nlohmann::ordered_json ReceiverCounters::ToJson() const {
  std::lock_guard lock(mu_);
  nlohmann::ordered_json j;
  j["messages_total"] = total_;
  j["messages"] = nlohmann::ordered_json::object();
  for (const auto& [kind, n] : kinds_) j["messages"][kind] = n;
  // Listed explicitly so that the "answers" keys always come out in this order.
  for (AnswerMode m : {AnswerMode::kAck, AnswerMode::kNak, AnswerMode::kDuh, AnswerMode::kSilent,
                       AnswerMode::kClose}) {
    j["answers"][std::string(ToText(m))] = answers_[static_cast<int>(m)];
  }
  j["failures"] = {{"crc", crc_},
                   {"length", length_},
                   {"decrypt", decrypt_},
                   {"format", format_},
                   {"oversized", oversized_}};
  // kUnreadable is left out here; those messages show under "failures" by their fault.
  for (Refusal r : {Refusal::kAccount, Refusal::kTimeStamp, Refusal::kPlain, Refusal::kUnknownCode}) {
    j["refused"][std::string(ToText(r))] = refused_[static_cast<int>(r)];
  }
  j["unreadable"] = {{"reports", unreadableReports_}, {"bytes", unreadableBytes_}};
  j["connections"] = {{"opened", opened_}, {"closed", closed_}, {"refused", refusedConnections_}};
  return j;
}

}  // namespace sim
