#include "sim/unreadable_bytes.h"

#include <fmt/format.h>

#include <array>

namespace sim {
namespace {

constexpr char kDc4 = '\x14';

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A DC-09 frame head "CCCC0LLL\"": four hexadecimal digits of CRC, the
// length field ("0" and three hexadecimal digits) and the token's quote.
bool HasDc09Head(std::string_view bytes) {
  for (size_t q = bytes.find('"'); q != std::string_view::npos; q = bytes.find('"', q + 1)) {
    if (q < 8) continue;
    const std::string_view head = bytes.substr(q - 8, 8);
    bool ok = head[4] == '0';
    for (char c : head) ok = ok && IsHex(c);
    if (ok) return true;
  }
  return false;
}

bool HasDc09Token(std::string_view bytes) {
  static constexpr std::array<std::string_view, 5> kTokens = {"\"NULL\"", "\"ADM-CID\"", "\"SIA-DCS\"",
                                                              "\"*ADM-CID\"", "\"*SIA-DCS\""};
  for (std::string_view t : kTokens) {
    if (bytes.find(t) != std::string_view::npos) return true;
  }
  return false;
}

bool HasManitouMarkup(std::string_view bytes) {
  return bytes.find("<?xml") != std::string_view::npos || bytes.find("<Packet") != std::string_view::npos ||
         bytes.find("<Heartbeat") != std::string_view::npos;
}

// A line ended by DC4 that starts as a Sur-Gard alarm ("5" receiver, line,
// " 18") or heartbeat ("1" ... "@    ") does.
bool HasSurgardLine(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t end = bytes.find(kDc4);
    if (end == std::string_view::npos) return false;
    const std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    if (line.size() >= 3 && line[0] == '5' && IsDigit(line[1]) && IsDigit(line[2]) &&
        line.find(" 18") != std::string_view::npos) {
      return true;
    }
    if (line.size() >= 6 && line[0] == '1' && line.substr(line.size() - 5) == "@    ") return true;
  }
  return false;
}

}  // namespace

std::string EscapeBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u >= 0x20 && u < 0x7F) {
      out += c;
    } else {
      out += fmt::format("\\x{:02X}", u);
    }
  }
  return out;
}

std::string_view LooksLike(std::string_view bytes) {
  if (HasManitouMarkup(bytes)) return "manitou";
  if (HasDc09Head(bytes) || HasDc09Token(bytes)) return "dc09";
  if (HasSurgardLine(bytes)) return "surgard";
  return "";
}

void UnreadableBytes::Add(std::string_view bytes, int64_t arrivedMs) {
  if (bytes.empty()) return;
  if (count_ == 0) firstMs_ = arrivedMs;
  count_ += bytes.size();
  if (head_.size() < kJudgedBytes) head_.append(bytes.substr(0, kJudgedBytes - head_.size()));
}

UnreadableBytes::Report UnreadableBytes::Take() {
  Report r;
  r.firstMs = firstMs_;
  r.bytes = count_;
  r.first = EscapeBytes(std::string_view(head_).substr(0, kShownBytes));
  r.looksLike = std::string(LooksLike(head_));
  *this = UnreadableBytes();
  return r;
}

}  // namespace sim
