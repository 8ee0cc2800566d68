#pragma once
// The counts a receiver keeps for its statistics line: messages by kind,
// answers by kind, messages that could not be read (by fault), refusals by
// check, bytes that framed as no message, connections opened, closed and
// refused.
//
// Thread safety: every method may be called from any thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "sim/answer_script.h"
#include "sim/message_checks.h"

namespace sim {

class ReceiverCounters {
 public:
  // At most this many kinds are told apart; the kind text comes from the peer,
  // so further kinds are counted together as "other".
  static constexpr size_t kMaxKinds = 32;

  // One message of `kind` (cut to 32 characters; "" counts as "unreadable")
  // with its Fault flags.
  void CountMessage(std::string_view kind, unsigned faults);
  void CountRefusal(Refusal refusal);  // kNone counts nothing
  void CountAnswer(AnswerMode answer);
  // One report of `bytes` unreadable bytes.
  void CountUnreadable(size_t bytes);
  void CountConnectionOpened();
  void CountConnectionClosed();
  // A connection closed at once because the receiver serves as many as it may.
  void CountConnectionRefused();

  // {"messages_total":N,"messages":{"<kind>":n,...},
  //  "answers":{"ack":..,"nak":..,"duh":..,"silent":..,"close":..},
  //  "failures":{"crc":..,"length":..,"decrypt":..,"format":..,"oversized":..},
  //  "refused":{"account":..,"time_stamp":..,"plain":..,"unknown_code":..},
  //  "unreadable":{"reports":..,"bytes":..},
  //  "connections":{"opened":..,"closed":..,"refused":..}}
  nlohmann::ordered_json ToJson() const;

 private:
  mutable std::mutex mu_;
  int64_t total_ = 0;                      // guarded by mu_
  std::map<std::string, int64_t> kinds_;   // guarded by mu_
  int64_t answers_[5] = {};                // guarded by mu_, by AnswerMode
  int64_t crc_ = 0, length_ = 0, decrypt_ = 0, format_ = 0, oversized_ = 0;  // guarded by mu_
  int64_t refused_[6] = {};                // guarded by mu_, by Refusal
  int64_t unreadableReports_ = 0, unreadableBytes_ = 0;  // guarded by mu_
  int64_t opened_ = 0, closed_ = 0, refusedConnections_ = 0;  // guarded by mu_
};

}  // namespace sim
