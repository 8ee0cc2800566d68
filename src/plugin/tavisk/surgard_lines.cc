/*
 * Builds the Sur-Gard output lines from plain fields and reads the CMS answers. Alarm and
 * heartbeat lines are concatenated field by field and closed with DC4, and answers are scanned
 * byte by byte for ACK or NAK. No function keeps state, and field values are copied in without
 * checks.
 */
#include "plugin/tavisk/surgard_lines.h"

#include <algorithm>

namespace tavisk {
namespace {

// Between the heartbeat's line field and its terminator.
constexpr std::string_view kHeartbeatTail = "           @    ";

}  // namespace

std::string AlarmLine(const AlarmFields& f) {
  std::string line;
  line.reserve(8 + f.receiverNum.size() + f.lineNum.size() + f.account.size() + f.cidCode.size());
  // Example: receiver "01", line "1", account "1234", code "E130", area "01", zone "003" give
  // "5011 181234E13001003" followed by DC4.
  line += '5';
  line += f.receiverNum;
  line += f.lineNum;
  line += " 18";
  line += f.account;
  line += f.cidCode;
  line += f.area;
  line += f.zone;
  line += kDC4;
  return line;
}

std::optional<std::string> HeartbeatLine(std::string_view compatibility, std::string_view receiverNum) {
  std::string line;
  // The comparison is exact, so "mlr2000" or "MLR2000 " gives nullopt.
  if (compatibility == "MLR2000") {
    line += '1';
    line += receiverNum;
    line += "000";
  } else if (compatibility == "MLR2") {
    line += "1011";
  } else {
    return std::nullopt;
  }
  line += kHeartbeatTail;
  line += kDC4;
  return line;
}

size_t AnswerLength(std::string_view received) {
  // The explicit length 2 makes the search set exactly ACK and NAK; for "x\x06y" the first answer
  // ends at index 1, so the length is 2.
  const size_t end = received.find_first_of(std::string_view("\x06\x15", 2));
  return end == std::string_view::npos ? 0 : end + 1;
}

bool HasAck(std::span<const char> buffer) {
  return std::find(buffer.begin(), buffer.end(), kACK) != buffer.end();
}

std::string ByteList(std::span<const char> buffer) {
  std::string out = "[";
  for (size_t i = 0; i < buffer.size(); ++i) {
    if (i > 0) out += ' ';
    // The cast to unsigned char makes bytes above 0x7F print as 128 to 255 rather than as negative
    // numbers.
    out += std::to_string(static_cast<unsigned char>(buffer[i]));
  }
  out += ']';
  return out;
}

}  // namespace tavisk
