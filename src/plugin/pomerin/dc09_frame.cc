/*
 * Builds SIA DC-09 frames: header fields, Contact ID or SIA DCS data blocks, extended blocks, UTC
 * stamps, AES key parsing and hex encryption, and the LF/CRC/length/CR wrapper. Each Header is
 * measured with size() before Write fills a buffer of exactly that size, so the two must count the
 * same characters. Plain alarm frames are written in place, and their CRC and length are patched
 * in once the body is known. Bodies longer than 0xFFF and encrypted bodies go through WrapFrame
 * instead. Callers supply sequence, pad, key and time; the only statics are constant tables.
 */
#include "plugin/pomerin/dc09_frame.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "common/crc16.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "platform/calendar.h"

namespace pomerin {
namespace {

// Returns the position just past the copied text, so writes can be chained; the caller must have
// sized the destination.
char* Put(char* p, std::string_view text) { return std::copy(text.begin(), text.end(), p); }

char* PutUpper(char* p, std::string_view text) {
  // The cast to unsigned char keeps negative char values out of toupper, where they would be
  // undefined.
  for (char c : text) *p++ = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return p;
}

// Four upper-case hexadecimal digits of `value` at `at`.
void PutHex4(char* at, unsigned value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Fills from at[3] backwards, so only the low 16 bits are written: 0x1A2 gives "01A2".
  for (int i = 3; i >= 0; --i, value >>= 4) at[i] = kHex[value & 0xF];
}

// The header fields "<quoted token><seq>[R<rcv>]L<line>#<account>" as parts;
// the receiver and line numbers are upper-cased when written.
struct Header {
  std::string_view token;
  std::string_view seq;
  std::string_view receiver;  // empty: no R field
  std::string_view line;
  std::string_view account;

  // Must equal what Write emits: 1 for 'R' when a receiver is set, 1 for 'L' and 1 for '#'. For
  // "\"ADM-CID\"" (9), seq "0001" (4), no receiver, line "0" and account "1234" this is
  // 9+4+1+1+1+4 = 20.
  [[nodiscard]] size_t size() const {
    return token.size() + seq.size() + (receiver.empty() ? 0 : 1 + receiver.size()) + 1 +
           line.size() + 1 + account.size();
  }
  // Returns the end pointer, so PlainAlarmFrame continues writing the body right after the header.
  char* Write(char* p) const {
    p = Put(p, token);
    p = Put(p, seq);
    if (!receiver.empty()) {
      *p++ = 'R';
      p = PutUpper(p, receiver);
    }
    *p++ = 'L';
    p = PutUpper(p, line);
    *p++ = '#';
    return Put(p, account);
  }
};

Header HeaderOf(std::string_view quotedToken, std::string_view seq, const FrameSettings& settings,
                std::string_view account) {
  // The views point into `settings` and the arguments, which must outlive the Header.
  Header h{quotedToken, seq, {}, settings.LineNum, account};
  if (settings.ReciverNumEnable) h.receiver = settings.ReciverNum;
  // An empty line number is written as "L0".
  if (h.line.empty()) h.line = "0";
  return h;
}

// Two decimal digits of `value` (0 to 99) at `at`.
void Put2(char* at, int value) {
  // Correct only for 0 to 99; a larger value would write a non-digit.
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
}

// Days since 1970-01-01 -> proleptic Gregorian year, month (1-12), day.
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  // Shifts the epoch to 0000-03-01 so that a leap day falls last in its year; eras are 400 years
  // of 146097 days. For days 0: era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306, mp 10,
  // giving day 1, month 1 and year 369+1600+1 = 1970.
  days += 719468;
  // Rounds toward minus infinity so that negative day counts land in the earlier era.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  *day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int64_t>(yearOfEra) + era * 400 + (*month <= 2 ? 1 : 0);
}

// Seconds of 0000-01-01 00:00:00 and of 9999-12-31 23:59:59 UTC: the years
// a stamp writes with four plain digits.
constexpr int64_t kFirstFourDigitSecond = -62167219200;
// Stamps outside these bounds take the library path in FormatStamp.
constexpr int64_t kLastFourDigitSecond = 253402300799;

std::string_view AlarmToken(bool dcs, bool encrypted) {
  // The "*" before the token marks an encrypted message.
  if (encrypted) return dcs ? "\"*SIA-DCS\"" : "\"*ADM-CID\"";
  return dcs ? "\"SIA-DCS\"" : "\"ADM-CID\"";
}

}  // namespace

bool IsDcs(const FrameSettings& settings) { return settings.IDToken == "DCS"; }

bool WantsEncryption(const FrameSettings& settings) {
  // The type is not checked to be "AES" here; ParseAesKey rejects other types.
  return settings.EncryptionType != "None" && !settings.EncryptionKey.empty();
}

KeyResult ParseAesKey(const FrameSettings& settings, std::string* key) {
  // Cleared first so that every failure leaves `key` empty.
  key->clear();
  if (settings.EncryptionType != "AES") return KeyResult::kBadType;
  std::string bytes;
  // Only a 16-byte result (32 hex digits) is accepted; any other length gives kBadKey.
  if (!common::HexDecode(settings.EncryptionKey, &bytes) || bytes.size() != 16) {
    return KeyResult::kBadKey;
  }
  *key = std::move(bytes);
  return KeyResult::kOk;
}

std::string FormatStamp(int64_t unixSeconds) {
  if (unixSeconds >= kFirstFourDigitSecond && unixSeconds <= kLastFourDigitSecond) {
    // The calendar arithmetic of gmtime, without its library call.
    const int64_t days = (unixSeconds >= 0 ? unixSeconds : unixSeconds - 86399) / 86400;
    const auto secondOfDay = static_cast<int>(unixSeconds - days * 86400);
    int64_t year = 0;
    int month = 0;
    int day = 0;
    CivilFromDays(days, &year, &month, &day);
    // Exactly 20 characters for "_hh:mm:ss,MM-DD-YYYY".
    std::string out(20, '\0');
    char* p = out.data();
    p[0] = '_';
    Put2(p + 1, secondOfDay / 3600);
    p[3] = ':';
    Put2(p + 4, secondOfDay / 60 % 60);
    p[6] = ':';
    Put2(p + 7, secondOfDay % 60);
    p[9] = ',';
    Put2(p + 10, month);
    p[12] = '-';
    Put2(p + 13, day);
    p[15] = '-';
    // The year is split into two pairs because Put2 takes 0 to 99; this branch only sees years 0
    // to 9999.
    Put2(p + 16, static_cast<int>(year / 100));
    Put2(p + 18, static_cast<int>(year % 100));
    return out;
  }
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  (void)platform::ToUtcTime(t, &tm);
  // {:04} is a minimum width, so years outside 0 to 9999 print with more digits or a sign.
  return fmt::format(FMT_COMPILE("_{:02}:{:02}:{:02},{:02}-{:02}-{:04}"), tm.tm_hour, tm.tm_min,
                     tm.tm_sec, tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
}

std::string LengthField(size_t bodyLength) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Above 0xFFF all digits are kept: 0x1234 gives "01234".
  if (bodyLength > 0xFFF) return fmt::format(FMT_COMPILE("0{:03X}"), bodyLength);
  // For example 0x2A gives "002A".
  return std::string{'0', kHex[(bodyLength >> 8) & 0xF], kHex[(bodyLength >> 4) & 0xF],
                     kHex[bodyLength & 0xF]};
}

std::string WrapFrame(std::string_view body) {
  std::string frame;
  frame.reserve(body.size() + 12);
  frame += '\n';
  // CRC and length are computed over the body alone, never over LF or CR.
  frame += common::Crc16ArcHex(body);
  frame += LengthField(body.size());
  frame += body;
  frame += '\r';
  return frame;
}

std::string_view AckSequence(std::string_view answer) {
  constexpr std::string_view kToken = "ACK\"";
  size_t at = answer.find(kToken);
  if (at == std::string_view::npos) return {};
  // substr returns fewer than 4 characters when the answer ends early; the next check rejects that
  // case.
  std::string_view seq = answer.substr(at + kToken.size(), 4);
  if (seq.size() != 4) return {};
  for (char c : seq) {
    if (c < '0' || c > '9') return {};
  }
  return seq;
}

// The test covers 9999 and anything larger; a negative value simply increases by one.
int NextSeqNum(int current) { return current > 9998 ? 0 : current + 1; }

std::string FormatSeqNum(int seqNum) {
  // Values out of range are formatted as they are: -5 gives "-005" and 12345 gives "12345".
  if (seqNum < 0 || seqNum > 9999) return fmt::format("{:04}", seqNum);
  std::string out(4, '0');
  Put2(out.data(), seqNum / 100);
  Put2(out.data() + 2, seqNum % 100);
  return out;
}

std::string HeaderFields(std::string_view quotedToken, std::string_view seq,
                         const FrameSettings& settings, std::string_view account) {
  const Header header = HeaderOf(quotedToken, seq, settings, account);
  std::string out(header.size(), '\0');
  header.Write(out.data());
  return out;
}

std::string CidData(std::string_view cidCode, std::string_view area, std::string_view zone) {
  // The +3 is two spaces and the closing "]": ("E130","01","015") gives "E130 01 015]".
  std::string out(cidCode.size() + area.size() + zone.size() + 3, '\0');
  char* p = Put(out.data(), cidCode);
  *p++ = ' ';
  p = Put(p, area);
  *p++ = ' ';
  p = Put(p, zone);
  *p = ']';
  return out;
}

std::string DcsData(std::string_view action, std::string_view dcsCode, std::string_view area,
                    std::string_view zone) {
  // The area is cut before padding, so 4 - area.size() cannot underflow.
  area = area.substr(0, 4);
  std::string out;
  out.reserve(action.size() + dcsCode.size() + zone.size() + 9);
  // Action "N", code "BA", area "1" and zone "015" give "Nri0001/BA015]".
  out.append(action).append("ri").append(4 - area.size(), '0').append(area);
  out.append(1, '/').append(dcsCode).append(zone).append(1, ']');
  return out;
}

std::string ExtendedBlocks(std::string_view areaName, std::string_view userName,
                           std::string_view channelName, std::string_view mediaUrl) {
  std::string out;
  auto block = [&out](char letter, std::string_view text) {
    out.append(1, '[').append(1, letter).append(text).append(1, ']');
  };
  if (!areaName.empty()) block('R', areaName);
  // A user name takes precedence; the channel name is used only when it is empty.
  if (!userName.empty()) {
    block('I', userName);
  } else if (!channelName.empty()) {
    block('I', channelName);
  }
  if (!mediaUrl.empty()) block('V', mediaUrl);
  return out;
}

// The same bytes that PlainAlarmFrame writes in place; used by it for oversized bodies.
std::string PlainAlarmBody(bool dcs, std::string_view seq, const FrameSettings& settings,
                           const AlarmParts& parts) {
  std::string body = HeaderFields(AlarmToken(dcs, false), seq, settings, parts.account);
  body += "[#";
  body += parts.account;
  body += '|';
  body += parts.data;
  body += parts.blocks;
  body += parts.stamp;
  return body;
}

std::string PlainAlarmFrame(bool dcs, std::string_view seq, const FrameSettings& settings,
                            const AlarmParts& parts) {
  // The body is written in place after room for the CRC and a 4-character
  // length field, which are filled in once it is complete.
  constexpr size_t kHead = 1 + 4 + 4;
  const Header header = HeaderOf(AlarmToken(dcs, false), seq, settings, parts.account);
  // Must match the writes below: header, "[#" (2), account, "|" (1), data, blocks and stamp.
  const size_t bodySize = header.size() + 2 + parts.account.size() + 1 + parts.data.size() +
                          parts.blocks.size() + parts.stamp.size();
  // A length above 0xFFF needs more than 3 digits, which the fixed 4-character slot cannot hold.
  if (bodySize > 0xFFF) return WrapFrame(PlainAlarmBody(dcs, seq, settings, parts));
  // Filled with '\n' so that frame[0] is already the leading LF; the extra 1 is the closing CR.
  std::string frame(kHead + bodySize + 1, '\n');
  char* const body = frame.data() + kHead;
  char* p = header.Write(body);
  p = Put(p, "[#");
  p = Put(p, parts.account);
  *p++ = '|';
  p = Put(p, parts.data);
  p = Put(p, parts.blocks);
  p = Put(p, parts.stamp);
  *p = '\r';
  // The CRC of the body goes into frame[1..4], ahead of the length field.
  PutHex4(frame.data() + 1, common::Crc16Arc(std::string_view(body, bodySize)));
  // A size of at most 0xFFF always writes a leading '0', the same as LengthField.
  PutHex4(frame.data() + 5, static_cast<unsigned>(bodySize));  // "0" and 3 digits
  return frame;
}

// Pad plus this text must be a whole number of 16-byte blocks for EncryptHex; PadLength gives that
// pad.
std::string EncryptedPlainText(const AlarmParts& parts) {
  // No "#" before the account inside the encrypted part.
  return "|" + parts.account + "|" + parts.data + parts.blocks + parts.stamp;
}

// 20 gives 12 and 32 gives 16, never 0.
size_t PadLength(size_t length) { return 16 - (length % 16); }

bool EncryptHex(std::string_view key16, std::string_view pad, std::string_view plainText,
                std::string* hex, std::string* error) {
  std::string padded;
  padded.reserve(pad.size() + plainText.size());
  padded += pad;
  padded += plainText;
  static const std::string kZeroIv(16, '\0');
  std::string cipher;
  // On failure `hex` is left untouched and false is returned.
  if (!common::AesCbcEncryptNoPadding(key16, kZeroIv, padded, &cipher, error)) return false;
  *hex = common::HexEncode(cipher);
  return true;
}

std::string EncryptedAlarmBody(bool dcs, std::string_view seq, const FrameSettings& settings,
                               std::string_view account, std::string_view hex) {
  // The closing "]" and the stamp are inside the cipher text: nothing follows it.
  std::string body = HeaderFields(AlarmToken(dcs, true), seq, settings, account);
  // Only the opening "[" is written; the hex follows with no closing bracket.
  body += '[';
  body += hex;
  return body;
}

std::string EncryptedAlarmFrame(bool dcs, std::string_view seq, const FrameSettings& settings,
                                std::string_view account, std::string_view hex) {
  return WrapFrame(EncryptedAlarmBody(dcs, seq, settings, account, hex));
}

std::string HeartbeatFrame(std::string_view seq, const FrameSettings& settings,
                           std::string_view account) {
  // The "[]" is an empty data block that follows the NULL header.
  return WrapFrame(HeaderFields("\"NULL\"", seq, settings, account) + "[]");
}

}  // namespace pomerin
