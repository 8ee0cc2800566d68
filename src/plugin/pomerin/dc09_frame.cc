#include "plugin/pomerin/dc09_frame.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <cctype>
#include <ctime>

#include "common/crc16.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "platform/calendar.h"

namespace pomerin {
namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view AlarmToken(bool dcs, bool encrypted) {
  if (encrypted) return dcs ? "\"*SIA-DCS\"" : "\"*ADM-CID\"";
  return dcs ? "\"SIA-DCS\"" : "\"ADM-CID\"";
}

}  // namespace

bool IsDcs(const FrameSettings& settings) { return settings.IDToken == "DCS"; }

bool WantsEncryption(const FrameSettings& settings) {
  return settings.EncryptionType != "None" && !settings.EncryptionKey.empty();
}

KeyResult ParseAesKey(const FrameSettings& settings, std::string* key) {
  key->clear();
  if (settings.EncryptionType != "AES") return KeyResult::kBadType;
  std::string bytes;
  if (!common::HexDecode(settings.EncryptionKey, &bytes) || bytes.size() != 16) {
    return KeyResult::kBadKey;
  }
  *key = std::move(bytes);
  return KeyResult::kOk;
}

std::string FormatStamp(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  (void)platform::ToUtcTime(t, &tm);
  return fmt::format(FMT_COMPILE("_{:02}:{:02}:{:02},{:02}-{:02}-{:04}"), tm.tm_hour, tm.tm_min,
                     tm.tm_sec, tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
}

std::string LengthField(size_t bodyLength) {
  return fmt::format(FMT_COMPILE("0{:03X}"), bodyLength);
}

std::string WrapFrame(std::string_view body) {
  std::string frame;
  frame.reserve(body.size() + 12);
  frame += '\n';
  frame += common::Crc16ArcHex(body);
  frame += LengthField(body.size());
  frame += body;
  frame += '\r';
  return frame;
}

int NextSeqNum(int current) { return current > 9998 ? 0 : current + 1; }

std::string FormatSeqNum(int seqNum) { return fmt::format("{:04}", seqNum); }

std::string HeaderFields(std::string_view quotedToken, std::string_view seq,
                         const FrameSettings& settings, std::string_view account) {
  std::string out(quotedToken);
  out += seq;
  if (settings.ReciverNumEnable && !settings.ReciverNum.empty()) {
    out += 'R';
    out += Upper(settings.ReciverNum);
  }
  out += 'L';
  out += settings.LineNum.empty() ? std::string("0") : Upper(settings.LineNum);
  out += '#';
  out += account;
  return out;
}

std::string CidData(std::string_view cidCode, std::string_view area, std::string_view zone) {
  return fmt::format("{} {} {}]", cidCode, area, zone);
}

std::string DcsData(std::string_view action, std::string_view dcsCode, std::string_view area,
                    std::string_view zone) {
  std::string area4(area.substr(0, 4));
  if (area4.size() < 4) area4.insert(0, 4 - area4.size(), '0');
  return fmt::format("{}ri{}/{}{}]", action, area4, dcsCode, zone);
}

std::string ExtendedBlocks(std::string_view areaName, std::string_view userName,
                           std::string_view channelName, std::string_view mediaUrl) {
  std::string out;
  if (!areaName.empty()) out += fmt::format("[R{}]", areaName);
  if (!userName.empty()) {
    out += fmt::format("[I{}]", userName);
  } else if (!channelName.empty()) {
    out += fmt::format("[I{}]", channelName);
  }
  if (!mediaUrl.empty()) out += fmt::format("[V{}]", mediaUrl);
  return out;
}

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
  return WrapFrame(PlainAlarmBody(dcs, seq, settings, parts));
}

std::string EncryptedPlainText(const AlarmParts& parts) {
  // No "#" before the account inside the encrypted part.
  return "|" + parts.account + "|" + parts.data + parts.blocks + parts.stamp;
}

size_t PadLength(size_t length) { return 16 - (length % 16); }

bool EncryptHex(std::string_view key16, std::string_view pad, std::string_view plainText,
                std::string* hex, std::string* error) {
  std::string padded;
  padded.reserve(pad.size() + plainText.size());
  padded += pad;
  padded += plainText;
  static const std::string kZeroIv(16, '\0');
  std::string cipher;
  if (!common::AesCbcEncryptNoPadding(key16, kZeroIv, padded, &cipher, error)) return false;
  *hex = common::HexEncode(cipher);
  return true;
}

std::string EncryptedAlarmBody(bool dcs, std::string_view seq, const FrameSettings& settings,
                               std::string_view account, std::string_view hex) {
  // The closing "]" and the stamp are inside the cipher text: nothing follows it.
  std::string body = HeaderFields(AlarmToken(dcs, true), seq, settings, account);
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
  return WrapFrame(HeaderFields("\"NULL\"", seq, settings, account) + "[]");
}

}  // namespace pomerin
