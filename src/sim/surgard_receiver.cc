/*
 * Reads a Sur-Gard receiver's computer output. SurgardSplitter cuts the byte stream at DC4 into
 * whole lines, lone DC4s (stray bytes) and the heads of over-long lines. ParseSurgardLine sorts
 * one line into alarm, heartbeat, unknown or garbage and checks its fields. SurgardFields and
 * SurgardFacts turn that result into the report's JSON fields and the facts the shared checks use.
 * SurgardProtocol::Answer gives the one-byte ACK or NAK.
 */
#include "sim/surgard_receiver.h"

#include <algorithm>

namespace sim {
namespace {

constexpr char kDC4 = 0x14;
constexpr std::string_view kHeartbeatTail = "           @    ";  // 11 spaces, "@", 4 spaces

// False for empty text, so an empty field fails every check made with it.
bool AllOf(std::string_view text, bool (*pred)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), pred);
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Reached for bodies starting with '1'. The head is the body minus the fixed tail, and the tail
// must follow at least one character. "1011" is MLR2. "112000" is MLR2000: receiver "12" lies
// between the leading character and "000".
void ParseHeartbeat(std::string_view body, SurgardMessage* m) {
  m->kind = "heartbeat";
  const bool tail = body.size() >= 1 + kHeartbeatTail.size() &&
                    body.substr(body.size() - kHeartbeatTail.size()) == kHeartbeatTail;
  if (!tail) {
    m->error = "heartbeat without its 11 spaces, @ and 4 spaces";
    return;
  }
  std::string_view head = body.substr(0, body.size() - kHeartbeatTail.size());
  if (head == "1011") {  // receiver 01, line 1
    m->compatibility = "MLR2";
    m->receiver = "01";
    m->line = "1";
    return;
  }
  if (head.size() >= 4 && head.substr(head.size() - 3) == "000") {
    m->compatibility = "MLR2000";
    m->receiver = std::string(head.substr(1, head.size() - 4));
    m->line = "000";
    // "1000" passes the suffix test but leaves an empty receiver, so it gets this error.
    if (m->receiver.size() != 2 || !AllOf(m->receiver, IsDigit)) {
      m->error = "receiver number is not two digits";
    }
    return;
  }
  m->error = "heartbeat of neither MLR2 (1011) nor MLR2000 (1 RR 000)";
}

// The receiver is characters 1 and 2, the line runs from index 3 to the first space, and the
// protocol is the two characters after that space. For "5011 181234E13001015": receiver "01", line
// "1", protocol "18", rest "1234E13001015". That splits into account "1234", qualifier "E", event
// "130", area "01", zone "015".
void ParseAlarm(std::string_view body, SurgardMessage* m) {
  m->kind = "alarm";
  if (body.size() < 3) {
    m->error = "line too short";
    return;
  }
  m->receiver = std::string(body.substr(1, 2));
  const size_t space = body.find(' ', 3);
  if (space == std::string_view::npos) {
    m->error = "no protocol field";
    return;
  }
  m->line = std::string(body.substr(3, space - 3));
  m->protocol = std::string(body.substr(space + 1, 2));
  std::string_view rest = body.size() > space + 3 ? body.substr(space + 3) : std::string_view();
  // account, then event (qualifier + 3), area (2), zone (3): 9 characters from the end.
  if (rest.size() > 9) {
    m->account = std::string(rest.substr(0, rest.size() - 9));
    m->qualifier = std::string(rest.substr(rest.size() - 9, 1));
    m->event = std::string(rest.substr(rest.size() - 8, 3));
    m->area = std::string(rest.substr(rest.size() - 5, 2));
    m->zone = std::string(rest.substr(rest.size() - 3, 3));
  }
  // A line of any other length leaves compatibility empty, which the line check below refuses.
  if (m->line.size() == 1) m->compatibility = "MLR2";
  if (m->line.size() == 3) m->compatibility = "MLR2000";

  // Only the first failing check is recorded.
  if (!AllOf(m->receiver, IsDigit)) {
    m->error = "receiver number is not two digits";
  } else if (m->compatibility.empty() || !AllOf(m->line, IsDigit)) {
    m->error = "line number is neither one digit (MLR2) nor three (MLR2000)";
  } else if (m->protocol != "18") {
    m->error = "protocol is not 18 (Contact ID)";
  } else if (m->account.empty()) {
    m->error = "no account before the event, area and zone";
  } else if (!AllOf(m->account, IsHexDigit)) {
    m->error = "account is not hexadecimal digits";
  } else if (std::string_view("136ERP").find(m->qualifier[0]) == std::string_view::npos) {
    m->error = "event qualifier is none of 1, 3, 6, E, R, P";
  } else if (!AllOf(m->event, IsHexDigit) || !AllOf(m->area, IsHexDigit) || !AllOf(m->zone, IsHexDigit)) {
    m->error = "event, area or zone is not hexadecimal digits";
  }
}

}  // namespace

SurgardMessage ParseSurgardLine(std::string_view raw) {
  SurgardMessage m;
  m.bytes = raw.size();
  // Lines from the splitter end with DC4, while oversized heads are cut before their DC4. A
  // missing DC4 therefore marks such a head, of which only the first 64 bytes are kept as text.
  if (raw.empty() || raw.back() != kDC4) {
    m.kind = "garbage";
    m.text = std::string(raw.substr(0, 64));
    m.error = "no DC4 within " + std::to_string(SurgardSplitter::kMaxLine) +
              " bytes: dropped up to the next DC4";
    return m;
  }
  // The DC4 is dropped, and the first character of the body picks the parser.
  std::string_view body = raw.substr(0, raw.size() - 1);
  m.text = std::string(body);
  if (!body.empty() && body[0] == '5') {
    ParseAlarm(body, &m);
  } else if (!body.empty() && body[0] == '1') {
    ParseHeartbeat(body, &m);
  } else {
    m.kind = "unknown";
    m.error = "message type is neither 5 (alarm) nor 1 (heartbeat)";
  }
  return m;
}

// Every field is written, even when empty, in a fixed order. "error" appears only when there is
// one.
nlohmann::ordered_json SurgardFields(const SurgardMessage& m) {
  nlohmann::ordered_json j;
  j["kind"] = m.kind;
  j["compatibility"] = m.compatibility;
  j["receiver"] = m.receiver;
  j["line"] = m.line;
  j["protocol"] = m.protocol;
  j["account"] = m.account;
  j["qualifier"] = m.qualifier;
  j["event"] = m.event;
  j["area"] = m.area;
  j["zone"] = m.zone;
  j["well_formed"] = m.error.empty();
  j["text"] = m.text;
  j["bytes"] = m.bytes;
  if (!m.error.empty()) j["error"] = m.error;
  return j;
}

MessageFacts SurgardFacts(const SurgardMessage& m) {
  MessageFacts f;
  f.kind = m.kind;
  f.account = m.account;
  // An alarm with a field error still passes its event on, as long as the rest of the line was
  // long enough to fill it.
  if (m.kind == "alarm" && !m.event.empty()) {
    f.events.push_back({CodeSystem::kContactId, m.qualifier, m.event, m.area, m.zone});
  }
  if (!m.error.empty()) f.faults |= kFaultFormat;
  f.error = m.error;
  return f;
}

void SurgardSplitter::Cut(std::string_view bytes, std::vector<Piece>* pieces) {
  while (!bytes.empty()) {
    const size_t end = bytes.find(kDC4);
    // After an oversized head, bytes are dropped through the next DC4. A chunk with no DC4 is
    // dropped whole and dropping goes on.
    if (dropping_) {
      if (end == std::string_view::npos) return;
      dropping_ = false;
      bytes.remove_prefix(end + 1);
      continue;
    }
    const size_t take = end == std::string_view::npos ? bytes.size() : end + 1;
    const size_t room = kMaxLine - pending_.size();
    // For example, with kMaxLine of 1024 and 1000 bytes held, a 30-byte chunk without DC4 emits a
    // 1024-byte head. It also emits one when the chunk is exactly 24 bytes, since no room is left
    // for the DC4. A 1023-byte line plus its DC4 still fits.
    if (take > room || (end == std::string_view::npos && take == room)) {
      // kMaxLine bytes without a DC4: out as garbage, the rest of it dropped.
      pending_.append(bytes.substr(0, room));
      pieces->push_back({Piece::Kind::kOversized, std::move(pending_), kMaxLine});
      pending_.clear();
      dropping_ = true;
      // The dropped remainder of this chunk is handled by the dropping branch on the next pass.
      bytes.remove_prefix(room);
      continue;
    }
    pending_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (end == std::string_view::npos) continue;
    // A held size of 1 is a lone DC4, which goes out as stray bytes.
    if (pending_.size() == 1) {
      AddStray(pending_, pieces);  // an empty line is no message
    } else {
      pieces->push_back({Piece::Kind::kMessage, std::move(pending_)});
    }
    // Cleared after the move, since a moved-from string is left in an unspecified state.
    pending_.clear();
  }
}

// Clears the dropping mode so the next bytes begin a new line. While dropping, pending_ is already
// empty, so an oversized head yields nothing here.
std::string SurgardSplitter::Flush() {
  dropping_ = false;
  std::string held;
  held.swap(pending_);
  return held;
}

// DUH, silent and close get no bytes from here; the message itself is not used.
std::string SurgardProtocol::Answer(AnswerMode mode, const Message&) const {
  if (mode == AnswerMode::kAck) return std::string(1, '\x06');
  if (mode == AnswerMode::kNak) return std::string(1, '\x15');
  return "";
}

}  // namespace sim
