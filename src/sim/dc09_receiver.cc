/*
 * Parses DC-09 frames on the receiver side and builds the answer frames sent back. ParseDc09Frame
 * strips LF and CR and checks the CRC and length fields against the body. ParseBody then reads the
 * ID token, sequence, R, L and account fields, and either splits plain data from its stamp or
 * decrypts the hexadecimal part with the account's key or the default one and checks the result in
 * ReadDecrypted. Only a frame with no error goes on to ParseDc09Data. MakeDc09Answer assembles
 * ACK, NAK or DUH bodies from the request's header via HeaderOf and frames them with Wrap, while
 * FrameSplitter keeps a partly received frame between calls to Cut.
 */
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

// Empty text is not hexadecimal, so an empty CRC or an empty encrypted part fails here instead of
// decoding to nothing.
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
  // Each '0' in the shape stands for one decimal digit and every other character must match
  // exactly, so a stamp is always 20 characters long.
  static constexpr std::string_view kShape = "_00:00:00,00-00-0000";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '0' ? !IsDigit(text[i]) : text[i] != kShape[i]) return false;
  }
  return true;
}

// Splits "<data><stamp>" into its two parts.
void SplitStamp(std::string_view rest, std::string* data, std::string* stamp) {
  // A stamp is taken only from the last 20 characters and only when they have its shape; otherwise
  // everything stays data and the stamp is empty.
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
  // Stops at the start of the next field: "L", "#", "[", or an "R" after the field's first
  // character. For "R1AL2#1234" the receiver field is "1A" and the line field "2"; hexadecimal
  // digits never collide with these marks.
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
  // Linear scan in map order; the first name that matches without regard to case wins, so "abcd"
  // finds a key stored under "ABCD".
  for (const auto& [name, key] : keys) {
    if (name.size() == account.size() &&
        std::equal(name.begin(), name.end(), account.begin(), [](char a, char b) { return Upper(a) == Upper(b); })) {
      return &key;
    }
  }
  return nullptr;
}

// 1 to 6 hexadecimal digits: a receiver or line number.
bool IsHexField(std::string_view text) { return text.size() <= 6 && IsHex(text); }

// Texts from the peer are shown cut to this length.
std::string Shown(std::string_view text) { return std::string(text.substr(0, 32)); }

bool SameAccount(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Upper(x) == Upper(y); });
}

// A pad character: printable, and none of the marks that delimit what follows.
bool IsPadChar(char c) { return c >= 0x20 && c < 0x7F && c != '|' && c != '[' && c != ']'; }

// Reads a decrypted text "<pad>|<account>|<data>]<blocks><stamp>" (or
// "<pad>|]<stamp>") into `m`. Every part is checked, because a wrong key
// gives random bytes that may well hold a "|": only a text that is whole
// counts as decrypted.
void ReadDecrypted(std::string_view plain, Dc09Message* m) {
  const auto fail = [m](std::string why) {
    m->decryptFailed = true;
    m->error = "decrypted text " + why + " (wrong key?)";
  };
  size_t pad = 0;
  while (pad < plain.size() && pad <= 16 && IsPadChar(plain[pad])) ++pad;
  if (pad > 16 || pad == plain.size() || plain[pad] != '|') {
    fail("does not start with a pad of at most 16 printable characters and \"|\"");
    return;
  }
  std::string_view text = plain.substr(pad);
  std::string data;
  SplitStamp(text, &data, &m->stamp);
  int64_t instant = 0;
  // The stamp must name a real time and not just have its shape; ParseDc09Stamp also rejects
  // values such as month 13.
  if (m->stamp.empty() || !ParseDc09Stamp(m->stamp, &instant)) {
    fail("does not end with a time stamp that names a real time");
    return;
  }
  // "|]" (an encrypted acknowledgement) is shown as "[]".
  if (data == "|]") {
    m->data = "[]";
    return;
  }
  // Searching from index 1 skips the "|" that starts the data, so the account is the text between
  // the first and second "|"; it must equal the header's account in any case.
  const size_t second = data.find('|', 1);
  if (second == std::string::npos || !SameAccount(std::string_view(data).substr(1, second - 1), m->account)) {
    fail(fmt::format("does not carry the header's account as \"|{}|\"", Shown(m->account)));
    return;
  }
  // Shown in the plain form "[#<acct>|<rest>".
  m->data = "[#" + data.substr(1, second - 1) + data.substr(second);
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
  // The sequence number is exactly four decimal digits right after the closing quote; the size
  // check keeps the four index reads inside the body.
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
  // The header is everything between the sequence number and the first "[": optional R, then
  // optional L, then "#" and the account, in that order.
  std::string_view header = body.substr(pos, open - pos);
  size_t h = 0;
  const bool hasRcv = h < header.size() && header[h] == 'R';
  if (hasRcv) {
    ++h;
    m->rcv = TakeField(header, &h);
  }
  const bool hasLine = h < header.size() && header[h] == 'L';
  if (hasLine) {
    ++h;
    m->line = TakeField(header, &h);
  }
  if (h < header.size() && header[h] == '#') {
    m->account = std::string(header.substr(h + 1));
  } else if (h != header.size()) {
    m->error = "unexpected header fields";
    return;
  }
  // Field values are checked only after the whole header has been split, so a header with fields
  // out of order reports that first.
  if (hasRcv && !IsHexField(m->rcv)) {
    m->error = fmt::format("receiver field \"R{}\" is not 1 to 6 hexadecimal digits", Shown(m->rcv));
    return;
  }
  if (hasLine && !IsHexField(m->line)) {
    m->error = fmt::format("line field \"L{}\" is not 1 to 6 hexadecimal digits", Shown(m->line));
    return;
  }

  std::string_view rest = body.substr(open);
  if (!m->encrypted) {
    SplitStamp(rest, &m->data, &m->stamp);
    return;
  }
  // Everything after "[" is the ciphertext in hexadecimal; an encrypted frame has no plain data
  // block or stamp.
  std::string_view hex = rest.substr(1);
  const std::string* own = FindAccountKey(accountKeys, m->account);
  // A key stored under the header's account wins over the default key; with neither, decryption is
  // not tried.
  const std::string_view key = own != nullptr ? std::string_view(*own) : defaultKey;
  if (key.empty()) {
    m->decryptFailed = true;
    m->error = "encrypted message and no key";
    return;
  }
  std::string cipher;
  // CBC without padding needs whole 16-byte blocks: 64 hex characters (32 bytes) pass, while 60
  // characters fail.
  if (!IsHex(hex) || !common::HexDecode(hex, &cipher) || cipher.size() % 16 != 0) {
    m->error = "encrypted part is not whole blocks of hexadecimal";
    return;
  }
  std::string plain;
  std::string why;
  // Decryption here and EncryptedAck use the same IV of 16 zero bytes.
  static const std::string kZeroIv(16, '\0');
  if (!common::AesCbcDecryptNoPadding(key, kZeroIv, cipher, &plain, &why)) {
    m->decryptFailed = true;
    m->error = "decryption failed: " + why;
    return;
  }
  ReadDecrypted(plain, m);
}

std::string EncryptedAck(const Dc09Message& request, std::string_view key, int64_t nowUnix,
                         std::string_view pad) {
  // The plain text is "|]" plus a 20-character stamp, which is 22 bytes. So n = 16 - 22 % 16 = 10
  // pad characters, giving 32 bytes or two blocks. If pad supplies fewer than n characters, the
  // size check fails and the empty result makes the caller answer in plain.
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
  // Missing fields get defaults: seq "0000" and line "L0". R appears only when the request had
  // one, and the account is copied as received, even when empty.
  std::string out = fmt::format("\"{}\"{}", token, r.seq.empty() ? "0000" : r.seq);
  if (!r.rcv.empty()) out += "R" + r.rcv;
  out += "L" + (r.line.empty() ? std::string("0") : r.line);
  out += "#" + r.account;
  return out;
}

std::string Wrap(const std::string& body) {
  // Frames the body as LF, the four CRC hex digits, "0" and the length in three upper-case hex
  // digits, then the body and CR; a 26-byte body gets the length field "001A".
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
  // Both frame marks are optional, so a frame cut by FrameSplitter and a bare body frame parse
  // alike.
  if (!frame.empty() && frame.front() == '\n') frame.remove_prefix(1);
  if (!frame.empty() && frame.back() == '\r') frame.remove_suffix(1);
  size_t quote = frame.find('"');
  // At least four CRC characters and four length characters must come before the ID token's
  // opening quote; everything between the CRC and the quote is taken as the length field.
  if (quote == std::string_view::npos || quote < 4 + 4) {
    m.error = "no CRC and length before the ID token";
    return m;
  }
  std::string_view crc = frame.substr(0, 4);
  std::string_view len = frame.substr(4, quote - 4);
  std::string_view body = frame.substr(quote);
  // The CRC covers the body from the opening quote to the end, without LF, CR, CRC and length
  // field.
  m.crcOk = IsHex(crc) && common::Crc16ArcHex(body) == crc;
  // The length field is "0" plus at least three hex digits, read as hexadecimal, so "0012"
  // announces an 18-byte body. CRC and length results are only recorded and do not stop parsing.
  if (len.size() >= 4 && len[0] == '0' && IsHex(len.substr(1))) {
    // A field too long for any number cannot match the body: not a match, no throw.
    unsigned long long value = 0;
    const char* end = len.data() + len.size();
    auto [stop, ec] = std::from_chars(len.data() + 1, end, value, 16);
    m.lenOk = ec == std::errc() && stop == end && value == body.size();
  }
  ParseBody(body, defaultKey, accountKeys, &m);
  // The data is decoded only when the frame was fully read and, if encrypted, decrypted.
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
  // A decryption failure counts only as kFaultDecrypt and every other parse error as a format
  // fault; the frame's error text wins over the data's.
  if (!m.error.empty() && !m.decryptFailed) f.faults |= kFaultFormat;
  // Data that is not of its token's form cannot be read either.
  if (!m.decoded.error.empty()) f.faults |= kFaultFormat;
  f.error = m.error.empty() ? m.decoded.error : m.error;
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
  // The key is chosen by the header's account with the same rule as parsing, so an ACK uses the
  // key that decrypted its request.
  const std::string_view accountKey = KeyFor(m.account);
  switch (mode) {
    case AnswerMode::kAck:
      // Only an encrypted answer needs the random pad.
      return MakeDc09Answer(AnswerKind::kAck, m, accountKey, now,
                            m.encrypted ? common::RandomString(16, kAlnum) : "");
    case AnswerMode::kNak: return MakeDc09Answer(AnswerKind::kNak, m, accountKey, now, "");
    case AnswerMode::kDuh: return MakeDc09Answer(AnswerKind::kDuh, m, accountKey, now, "");
    // Answer modes other than ACK, NAK and DUH give an empty answer.
    default: return "";
  }
}

std::string MakeDc09Answer(AnswerKind kind, const Dc09Message& request, std::string_view key,
                           int64_t nowUnix, std::string_view pad) {
  switch (kind) {
    case AnswerKind::kNak:
      // The NAK carries none of the request's fields, so it can answer a frame that could not be
      // read at all.
      return Wrap("\"NAK\"0000R0L0A0[]" + StampOf(nowUnix));
    case AnswerKind::kDuh:
      return Wrap(HeaderOf("DUH", request) + "[]");
    case AnswerKind::kAck:
      break;
  }
  // An encrypted ACK needs an encrypted request and a key of AES length; if encryption yields
  // nothing, the plain ACK below is sent instead.
  if (request.encrypted && IsAesKeyLength(key.size())) {
    std::string hex = EncryptedAck(request, key, nowUnix, pad);
    if (!hex.empty()) return Wrap(HeaderOf("*ACK", request) + "[" + hex);
  }
  return Wrap(HeaderOf("ACK", request) + "[]" + StampOf(nowUnix));
}

// Works as a state machine across calls. While dropping_, it skips to the next line feed; with
// pending_ empty, it looks for a line feed; otherwise it collects up to a carriage return, joining
// a frame split across reads.
void FrameSplitter::Cut(std::string_view bytes, std::vector<Piece>* pieces) {
  while (!bytes.empty()) {
    if (dropping_) {
      const size_t lf = bytes.find('\n');
      if (lf == std::string_view::npos) return;
      // The line feed itself stays in bytes, so the next pass starts the new frame with it.
      bytes.remove_prefix(lf);
      dropping_ = false;
      continue;
    }
    if (pending_.empty()) {
      const size_t lf = bytes.find('\n');
      AddStray(bytes.substr(0, lf), pieces);
      if (lf == std::string_view::npos) return;
      pending_.assign(1, '\n');
      bytes.remove_prefix(lf + 1);
      continue;
    }
    const size_t cr = bytes.find('\r');
    const size_t take = cr == std::string_view::npos ? bytes.size() : cr + 1;
    // The cap counts the line feed and carriage return; each append keeps pending_ at most
    // kMaxFrame, so room is never negative and may be zero.
    if (pending_.size() + take > kMaxFrame) {
      // Too long for a frame: its head goes out to be refused, the rest is
      // dropped up to the next line feed.
      const size_t room = kMaxFrame - pending_.size();
      pending_.append(bytes.substr(0, room));
      pieces->push_back({Piece::Kind::kOversized, std::move(pending_), kMaxFrame});
      pending_.clear();
      bytes.remove_prefix(room);
      dropping_ = true;
      continue;
    }
    pending_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (cr == std::string_view::npos) continue;
    // Two bytes are just the line feed and the carriage return.
    if (pending_.size() == 2) {
      AddStray(pending_, pieces);  // an empty frame is no message
    } else {
      pieces->push_back({Piece::Kind::kMessage, std::move(pending_)});
    }
    pending_.clear();
  }
}

std::string FrameSplitter::Flush() {
  // Returns a partial frame without its carriage return, or empty; the rest of an oversized frame
  // being dropped is forgotten.
  dropping_ = false;
  std::string held;
  held.swap(pending_);
  return held;
}

}  // namespace sim
