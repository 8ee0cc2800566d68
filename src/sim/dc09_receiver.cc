#include "sim/dc09_receiver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/crc16.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "platform/calendar.h"

namespace sim {
namespace {

bool IsHex(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when `text` has the form _hh:mm:ss,MM-DD-YYYY.
bool LooksLikeStamp(std::string_view text) {
  static constexpr std::string_view kShape = "_00:00:00,00-00-0000";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '0' ? !IsDigit(text[i]) : text[i] != kShape[i]) return false;
  }
  return true;
}

// Splits "<data><stamp>" into its two parts.
void SplitStamp(std::string_view rest, std::string* data, std::string* stamp) {
  if (rest.size() >= 20 && LooksLikeStamp(rest.substr(rest.size() - 20))) {
    *data = std::string(rest.substr(0, rest.size() - 20));
    *stamp = std::string(rest.substr(rest.size() - 20));
  } else {
    *data = std::string(rest);
    stamp->clear();
  }
}

// Reads an upper-case-letter-prefixed field ("R1A", "L2") up to the next field.
std::string TakeField(std::string_view header, size_t* pos) {
  size_t start = *pos;
  while (*pos < header.size() && header[*pos] != 'L' && header[*pos] != '#' &&
         header[*pos] != '[' && !(header[*pos] == 'R' && *pos > start)) {
    ++*pos;
  }
  return std::string(header.substr(start, *pos - start));
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The key of `account` in `keys`; accounts are hexadecimal, so any case matches.
const std::string* FindAccountKey(const Dc09AccountKeys& keys, std::string_view account) {
  for (const auto& [name, key] : keys) {
    if (name.size() == account.size() &&
        std::equal(name.begin(), name.end(), account.begin(), [](char a, char b) { return Upper(a) == Upper(b); })) {
      return &key;
    }
  }
  return nullptr;
}

void ParseBody(std::string_view body, std::string_view defaultKey, const Dc09AccountKeys& accountKeys,
               Dc09Message* m) {
  if (body.size() < 2 || body[0] != '"') {
    m->error = "body does not start with a quoted ID token";
    return;
  }
  size_t close = body.find('"', 1);
  if (close == std::string_view::npos) {
    m->error = "ID token not closed";
    return;
  }
  std::string_view token = body.substr(1, close - 1);
  if (!token.empty() && token[0] == '*') {
    m->encrypted = true;
    token.remove_prefix(1);
  }
  m->id = std::string(token);
  size_t pos = close + 1;
  if (body.size() - pos < 4 || !IsDigit(body[pos]) || !IsDigit(body[pos + 1]) ||
      !IsDigit(body[pos + 2]) || !IsDigit(body[pos + 3])) {
    m->error = "no 4-digit sequence number";
    return;
  }
  m->seq = std::string(body.substr(pos, 4));
  pos += 4;
  size_t open = body.find('[', pos);
  if (open == std::string_view::npos) {
    m->error = "no data block";
    return;
  }
  std::string_view header = body.substr(pos, open - pos);
  size_t h = 0;
  if (h < header.size() && header[h] == 'R') {
    ++h;
    m->rcv = TakeField(header, &h);
  }
  if (h < header.size() && header[h] == 'L') {
    ++h;
    m->line = TakeField(header, &h);
  }
  if (h < header.size() && header[h] == '#') {
    m->account = std::string(header.substr(h + 1));
  } else if (h != header.size()) {
    m->error = "unexpected header fields";
    return;
  }

  std::string_view rest = body.substr(open);
  if (!m->encrypted) {
    SplitStamp(rest, &m->data, &m->stamp);
    return;
  }
  std::string_view hex = rest.substr(1);
  const std::string* own = FindAccountKey(accountKeys, m->account);
  const std::string_view key = own != nullptr ? std::string_view(*own) : defaultKey;
  if (key.empty()) {
    m->decryptFailed = true;
    m->error = "encrypted message and no key";
    return;
  }
  std::string cipher;
  if (!IsHex(hex) || !common::HexDecode(hex, &cipher) || cipher.size() % 16 != 0) {
    m->error = "encrypted part is not whole blocks of hexadecimal";
    return;
  }
  std::string plain;
  std::string why;
  static const std::string kZeroIv(16, '\0');
  if (!common::AesCbcDecryptNoPadding(key, kZeroIv, cipher, &plain, &why)) {
    m->decryptFailed = true;
    m->error = "decryption failed: " + why;
    return;
  }
  // The random pad runs up to the first "|".
  size_t bar = plain.find('|');
  if (bar == std::string::npos) {
    m->decryptFailed = true;
    m->error = "decrypted text has no \"|\" (wrong key?)";
    return;
  }
  std::string_view text = std::string_view(plain).substr(bar);
  std::string data;
  SplitStamp(text, &data, &m->stamp);
  // "|<acct>|<rest>" is shown in the plain form "[#<acct>|<rest>"; "|]" (an
  // encrypted acknowledgement) as "[]".
  size_t second = data.find('|', 1);
  if (data == "|]") {
    m->data = "[]";
  } else if (second != std::string::npos) {
    m->data = "[#" + data.substr(1, second - 1) + data.substr(second);
  } else {
    m->data = data;
  }
}

std::string EncryptedAck(const Dc09Message& request, std::string_view key, int64_t nowUnix,
                         std::string_view pad) {
  std::string text = "|]" + StampOf(nowUnix);
  size_t n = 16 - text.size() % 16;
  std::string padded = std::string(pad.substr(0, n)) + text;
  static const std::string kZeroIv(16, '\0');
  std::string cipher;
  std::string why;
  if (padded.size() % 16 != 0 || !common::AesCbcEncryptNoPadding(key, kZeroIv, padded, &cipher, &why)) {
    return "";
  }
  return common::HexEncode(cipher);
}

std::string HeaderOf(std::string_view token, const Dc09Message& r) {
  std::string out = fmt::format("\"{}\"{}", token, r.seq.empty() ? "0000" : r.seq);
  if (!r.rcv.empty()) out += "R" + r.rcv;
  out += "L" + (r.line.empty() ? std::string("0") : r.line);
  out += "#" + r.account;
  return out;
}

std::string Wrap(const std::string& body) {
  return fmt::format("\n{}0{:03X}{}\r", common::Crc16ArcHex(body), body.size(), body);
}

}  // namespace

std::string StampOf(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  (void)platform::ToUtcTime(t, &tm);
  return fmt::format("_{:02}:{:02}:{:02},{:02}-{:02}-{:04}", tm.tm_hour, tm.tm_min, tm.tm_sec,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
}

bool IsAesKeyLength(size_t bytes) { return bytes == 16 || bytes == 24 || bytes == 32; }

Dc09Message ParseDc09Frame(std::string_view frame, std::string_view key) {
  return ParseDc09Frame(frame, key, Dc09AccountKeys{});
}

Dc09Message ParseDc09Frame(std::string_view frame, std::string_view defaultKey,
                           const Dc09AccountKeys& accountKeys) {
  Dc09Message m;
  if (!frame.empty() && frame.front() == '\n') frame.remove_prefix(1);
  if (!frame.empty() && frame.back() == '\r') frame.remove_suffix(1);
  size_t quote = frame.find('"');
  if (quote == std::string_view::npos || quote < 4 + 4) {
    m.error = "no CRC and length before the ID token";
    return m;
  }
  std::string_view crc = frame.substr(0, 4);
  std::string_view len = frame.substr(4, quote - 4);
  std::string_view body = frame.substr(quote);
  m.crcOk = IsHex(crc) && common::Crc16ArcHex(body) == crc;
  if (len.size() >= 4 && len[0] == '0' && IsHex(len.substr(1))) {
    // A field too long for any number cannot match the body: not a match, no throw.
    unsigned long long value = 0;
    const char* end = len.data() + len.size();
    auto [stop, ec] = std::from_chars(len.data() + 1, end, value, 16);
    m.lenOk = ec == std::errc() && stop == end && value == body.size();
  }
  ParseBody(body, defaultKey, accountKeys, &m);
  if (m.error.empty()) m.decoded = ParseDc09Data(m.id, m.data);
  return m;
}

std::string ToJsonLine(const Dc09Message& m, std::string_view answer) {
  return ReceiverServer::ReportLine(Dc09Fields(m), answer);
}

nlohmann::ordered_json Dc09Fields(const Dc09Message& m) {
  nlohmann::ordered_json j;
  j["crc_ok"] = m.crcOk;
  j["len_ok"] = m.lenOk;
  j["id"] = m.id;
  j["seq"] = m.seq;
  j["rcv"] = m.rcv;
  j["line"] = m.line;
  j["account"] = m.account;
  j["data"] = m.data;
  j["stamp"] = m.stamp;
  j["encrypted"] = m.encrypted;
  if (!m.decoded.blocks.empty()) j["blocks"] = BlocksJson(m.decoded.blocks);
  if (!m.decoded.error.empty()) j["decode_error"] = m.decoded.error;
  if (!m.error.empty()) j["error"] = m.error;
  return j;
}

MessageFacts Dc09Facts(const Dc09Message& m) {
  MessageFacts f;
  f.kind = m.id;
  f.account = m.account;
  f.events = m.decoded.events;
  f.hasStamp = !m.stamp.empty();
  f.stampValid = f.hasStamp && ParseDc09Stamp(m.stamp, &f.stampUnix);
  f.encrypted = m.encrypted;
  if (!m.crcOk) f.faults |= kFaultCrc;
  if (!m.lenOk) f.faults |= kFaultLength;
  if (m.decryptFailed) f.faults |= kFaultDecrypt;
  if (!m.error.empty() && !m.decryptFailed) f.faults |= kFaultFormat;
  f.error = m.error;
  return f;
}

std::string_view Dc09Protocol::KeyFor(std::string_view account) const {
  const std::string* own = FindAccountKey(accountKeys, account);
  return own != nullptr ? std::string_view(*own) : std::string_view(key);
}

std::string Dc09Protocol::Answer(AnswerMode mode, const Dc09Message& m) const {
  return Answer(mode, m, std::time(nullptr));
}

std::string Dc09Protocol::Answer(AnswerMode mode, const Dc09Message& m, int64_t now) const {
  static constexpr std::string_view kAlnum =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string_view accountKey = KeyFor(m.account);
  switch (mode) {
    case AnswerMode::kAck:
      // Only an encrypted answer needs the random pad.
      return MakeDc09Answer(AnswerKind::kAck, m, accountKey, now,
                            m.encrypted ? common::RandomString(16, kAlnum) : "");
    case AnswerMode::kNak: return MakeDc09Answer(AnswerKind::kNak, m, accountKey, now, "");
    case AnswerMode::kDuh: return MakeDc09Answer(AnswerKind::kDuh, m, accountKey, now, "");
    default: return "";
  }
}

std::string MakeDc09Answer(AnswerKind kind, const Dc09Message& request, std::string_view key,
                           int64_t nowUnix, std::string_view pad) {
  switch (kind) {
    case AnswerKind::kNak:
      return Wrap("\"NAK\"0000R0L0A0[]" + StampOf(nowUnix));
    case AnswerKind::kDuh:
      return Wrap(HeaderOf("DUH", request) + "[]");
    case AnswerKind::kAck:
      break;
  }
  if (request.encrypted && IsAesKeyLength(key.size())) {
    std::string hex = EncryptedAck(request, key, nowUnix, pad);
    if (!hex.empty()) return Wrap(HeaderOf("*ACK", request) + "[" + hex);
  }
  return Wrap(HeaderOf("ACK", request) + "[]" + StampOf(nowUnix));
}

std::vector<std::string> FrameSplitter::Add(std::string_view bytes) {
  std::vector<std::string> frames;
  pending_.append(bytes);
  size_t pos = 0;
  while (true) {
    size_t lf = pending_.find('\n', pos);
    if (lf == std::string::npos) {
      pending_.clear();
      return frames;
    }
    size_t cr = pending_.find('\r', lf);
    if (cr == std::string::npos) {
      if (pending_.size() - lf < kMaxFrame) {
        pending_.erase(0, lf);
        return frames;
      }
      // Too long for a frame: out it goes as one, to fail its checks; what
      // follows is dropped up to the next line feed.
      frames.push_back(pending_.substr(lf, kMaxFrame));
      pos = lf + kMaxFrame;
      continue;
    }
    if (cr - lf + 1 > kMaxFrame) {
      frames.push_back(pending_.substr(lf, kMaxFrame));
    } else {
      frames.push_back(pending_.substr(lf, cr - lf + 1));
    }
    pos = cr + 1;
  }
}

}  // namespace sim
