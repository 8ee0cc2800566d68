#pragma once
// SIA DC-09 frames as this plugin sends them: ADM-CID and SIA-DCS alarm
// messages, plain or AES-128-encrypted, and the NULL heartbeat.
// These are pure functions over the parts of a message: the caller supplies the
// sequence number, the random pad, the key and the time, so every byte can be
// reproduced. The plugin object wraps them with its counter, lookups and logs.
//
// Thread safety: pure functions; callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/event_text.h"

namespace pomerin {

// What a builder produced. Values appear in logs; never renumber.
enum class BuildResult : int {
  kBuilt = 0,
  kBadEventData = 1,    // message data unparsable or its code not in the table
  kEncryptFailed = 2,   // no usable key, or the cipher refused
};

// The settings one frame needs, copied once under the plugin's settings lock so
// that one message never mixes two configurations. Defaults are the plugin's.
struct FrameSettings {
  std::string IDToken;                 // "DCS" selects SIA DCS; anything else Contact ID
  std::string EncryptionType = "None"; // "None" or "AES"
  std::string EncryptionKey;           // 32 hexadecimal digits for AES-128
  bool ReciverNumEnable = false;
  std::string ReciverNum = "0";
  std::string LineNum = "0";
};

// True when the SIA DCS format is configured.
bool IsDcs(const FrameSettings& settings);
// True when alarm messages are to be encrypted: a type other than "None" and a
// non-empty key (whether the key is usable is decided by ParseAesKey).
bool WantsEncryption(const FrameSettings& settings);

enum class KeyResult : int { kOk = 0, kBadType = 1, kBadKey = 2 };
// The 16 key bytes: the type must be exactly "AES" and the key text must decode
// from hexadecimal (either case) to exactly 16 bytes.
[[nodiscard]] KeyResult ParseAesKey(const FrameSettings& settings, std::string* key);

// The event part of an alarm message, already formed.
struct AlarmParts {
  std::string account;
  std::string data;     // data block after "[#<account>|", with its closing "]"
  std::string blocks;   // extended blocks [R..][I..][V..] in that order, or empty
  std::string stamp;    // "_hh:mm:ss,MM-DD-YYYY"
};

// "_hh:mm:ss,MM-DD-YYYY" of `unixSeconds`, always in UTC.
std::string FormatStamp(int64_t unixSeconds);
// "0" + the length in upper-case hexadecimal, at least 3 digits.
std::string LengthField(size_t bodyLength);
// LF + CRC + length field + body + CR; CRC and length cover the body only.
std::string WrapFrame(std::string_view body);
// Next value of the message counter: 1 after 0, 0 after 9999 (or anything above
// 9998). The caller serialises access.
int NextSeqNum(int current);
// The counter as 4 decimal digits.
std::string FormatSeqNum(int seqNum);

// "<quoted token><seq>[R<rcv>]L<line>#<account>" with the letters upper-cased.
std::string HeaderFields(std::string_view quotedToken, std::string_view seq,
                         const FrameSettings& settings, std::string_view account);

// "E130 01 015]" for Contact ID.
std::string CidData(std::string_view cidCode, std::string_view area, std::string_view zone);
// "Nri0001/BA015]" for SIA DCS; the area is left-padded with "0" to 4 characters
// (longer values are cut to their first 4).
std::string DcsData(std::string_view action, std::string_view dcsCode, std::string_view area,
                    std::string_view zone);
// The extended blocks; each appears only when its text is not empty. The identity
// block uses the user name, else the channel name.
std::string ExtendedBlocks(std::string_view areaName, std::string_view userName,
                           std::string_view channelName, std::string_view mediaUrl);

// The plain alarm body and frame.
std::string PlainAlarmBody(bool dcs, std::string_view seq, const FrameSettings& settings,
                           const AlarmParts& parts);
std::string PlainAlarmFrame(bool dcs, std::string_view seq, const FrameSettings& settings,
                            const AlarmParts& parts);

// The text that is encrypted (before the pad): "|<account>|" + data + blocks + stamp.
std::string EncryptedPlainText(const AlarmParts& parts);
// Pad length for a plain text of `length` bytes: 1 to 16, a full 16 when the
// length is already a multiple of the block size.
size_t PadLength(size_t length);
// Encrypts pad + plain text (AES-128-CBC, zero IV, no padding added) and gives
// the lower-case hex text of the cipher. False (with `error`) when the cipher
// refuses, for instance when pad + text is not a whole number of blocks.
[[nodiscard]] bool EncryptHex(std::string_view key16, std::string_view pad,
                              std::string_view plainText, std::string* hex, std::string* error);
// Body and frame of an encrypted alarm whose cipher text is `hex`.
std::string EncryptedAlarmBody(bool dcs, std::string_view seq, const FrameSettings& settings,
                               std::string_view account, std::string_view hex);
std::string EncryptedAlarmFrame(bool dcs, std::string_view seq, const FrameSettings& settings,
                                std::string_view account, std::string_view hex);

// The heartbeat: "NULL" header + "[]", never encrypted, no stamp.
std::string HeartbeatFrame(std::string_view seq, const FrameSettings& settings,
                           std::string_view account);

// Letters and digits the random pad is drawn from.
inline constexpr std::string_view kPadAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Event ids that are raised by the converter itself and carry the CMS account,
// and the account number of an event (shared by the plugins).
using plugin::AccountFor;
using plugin::IsConverterRaised;

}  // namespace pomerin
