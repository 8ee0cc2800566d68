#pragma once
// The protocol part of a receiver, as the generic receiver sees it: how a
// stream is cut (a Splitter per connection), what a message says (its report
// fields and MessageFacts), whether it was read whole, and the bytes of each
// answer.
//
// Thread safety: a ReceiverProtocol may parse for several connections at
// once; a Received belongs to the connection that read it.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "sim/answer_script.h"
#include "sim/message_facts.h"
#include "sim/splitter.h"

namespace sim {

// One received message as the protocol read it.
class Received {
 public:
  virtual ~Received() = default;
  // The protocol's own report fields, in report order.
  [[nodiscard]] virtual nlohmann::ordered_json Fields() const = 0;
  // False when the message could not be read whole (bad check sums, broken
  // markup, data not of its kind's form): a receiver does not acknowledge
  // what it could not read.
  [[nodiscard]] virtual bool Readable() const = 0;
  // What the generic receiver checks, counts and decodes.
  [[nodiscard]] virtual MessageFacts Facts() const = 0;
  // The bytes that answer the message in `mode` (kAck, kNak or kDuh) at the
  // receiver's time `nowUnix`; empty when the protocol has no such answer.
  [[nodiscard]] virtual std::string Answer(AnswerMode mode, int64_t nowUnix) const = 0;
};

class ReceiverProtocol {
 public:
  virtual ~ReceiverProtocol() = default;
  [[nodiscard]] virtual ProtocolFeatures Features() const = 0;
  // A splitter for one new connection.
  [[nodiscard]] virtual std::unique_ptr<Splitter> NewSplitter() const = 0;
  // Reads one message as its splitter cut it (or the head of an oversized one).
  [[nodiscard]] virtual std::unique_ptr<Received> Parse(std::string_view raw) = 0;
};

}  // namespace sim
