#pragma once
// The CMS side of a Sur-Gard receiver's computer output, for commissioning and
// tests: the CMS automation software reads the receiver's lines (alarm lines
// carrying Contact ID events, heartbeat lines; MLR2 and MLR2000 forms), each
// ended by DC4 (0x14), and answers each with ACK (0x06) or NAK (0x15).
// Written independently of the plugin's line builders, so that each checks
// the other.
//
// Thread safety: pure functions and a per-connection splitter (one
// SurgardSplitter per connection, used by one thread).

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "sim/receiver_server.h"
#include "sim/splitter.h"

namespace sim {

// One line as the CMS read it. Fields that could not be found stay empty.
struct SurgardMessage {
  std::string kind;           // "alarm", "heartbeat", "unknown", or "garbage" (no DC4 in time)
  std::string compatibility;  // "MLR2", "MLR2000", or "" when the line fits neither
  std::string receiver;       // receiver number (two digits)
  std::string line;           // line number: one digit (MLR2), three (MLR2000)
  std::string protocol;       // "18" (Contact ID) on alarm lines
  std::string account;
  std::string qualifier;      // event qualifier, first character of the event
  std::string event;          // three-character event code
  std::string area;           // two characters
  std::string zone;           // three characters
  std::string text;           // the line without its DC4
  size_t bytes = 0;           // bytes of the line, DC4 included
  std::string error;          // why the line is not well formed; empty when it is
};

// Reads one line as cut by SurgardSplitter (a line that does not end with
// DC4 is the start of dropped garbage).
SurgardMessage ParseSurgardLine(std::string_view raw);

// The report fields of a line, in report order.
nlohmann::ordered_json SurgardFields(const SurgardMessage& message);
// What the generic receiver checks: kind, account, the Contact ID event of an
// alarm line and faults.
MessageFacts SurgardFacts(const SurgardMessage& message);

// Cuts a byte stream at DC4. An empty line (a DC4 alone) is stray: no
// message. A line may hold at most kMaxLine bytes: when that many arrive
// without a DC4, they come out as the head of an oversized line (to be
// reported as garbage), and everything up to and including the next DC4 is
// dropped, so that a peer sending megabytes without DC4 costs no memory and
// one report.
class SurgardSplitter final : public Splitter {
 public:
  static constexpr size_t kMaxLine = 1024;
  void Cut(std::string_view bytes, std::vector<Piece>* pieces) override;
  std::string Flush() override;
  size_t Held() const override { return pending_.size(); }

 private:
  std::string pending_;
  bool dropping_ = false;
};

// The Sur-Gard CMS for ProtocolReceiver: lines cut at DC4, answered with ACK
// or NAK (there is no other answer; kDuh answers nothing); a line that is not
// well formed is not readable.
struct SurgardProtocol {
  using Message = SurgardMessage;
  using Splitter = SurgardSplitter;
  static constexpr ProtocolFeatures kFeatures{};  // no DUH, no encryption, no time stamps

  Message Parse(std::string_view raw) const { return ParseSurgardLine(raw); }
  bool Readable(const Message& m) const { return m.error.empty(); }
  std::string Answer(AnswerMode mode, const Message& m) const;
  nlohmann::ordered_json Fields(const Message& m) const { return SurgardFields(m); }
  MessageFacts Facts(const Message& m) const { return SurgardFacts(m); }
};
using SurgardReceiver = ProtocolReceiver<SurgardProtocol>;

}  // namespace sim
