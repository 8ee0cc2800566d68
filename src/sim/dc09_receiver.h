#pragma once
// The receiver side of SIA DC-09 for commissioning and tests: parsing of the
// frames a transmitter sends (CRC, length, ID token, sequence, receiver and line
// fields, account, data, time stamp, AES-128/192/256 decryption with a key per
// account or one for all) and the answer frames a receiver sends back (ACK,
// NAK, DUH). What the data means comes from dc09_data.h.
// Written independently of the plugin's frame builders, so that each checks the
// other.
//
// Thread safety: pure functions and a per-connection splitter object (one
// FrameSplitter per connection, used by one thread).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sim/dc09_data.h"
#include "sim/receiver_server.h"
#include "sim/splitter.h"

namespace sim {

// One parsed frame. Fields that could not be found stay empty.
struct Dc09Message {
  bool crcOk = false;      // the CRC field matches the body
  bool lenOk = false;      // the length field matches the body
  bool encrypted = false;  // the ID token starts with "*"
  bool decryptFailed = false;  // encrypted, and no key, or the key did not fit
  std::string id;          // ID token without quotes and without "*"
  std::string seq;         // 4 digits
  std::string rcv;         // receiver number after "R" (empty when absent)
  std::string line;        // line number after "L"
  std::string account;     // account after "#" in the header
  // Plain messages: everything from the first "[" up to the stamp.
  // Encrypted messages (after decryption): the same form, "[#<acct>|...".
  std::string data;
  std::string stamp;       // "_hh:mm:ss,MM-DD-YYYY" or empty
  std::string error;       // why the frame could not be read completely; empty when fine
  Dc09Data decoded;        // what the data means (empty for unreadable frames)
};

// AES keys by account ("1234" -> 16, 24 or 32 key bytes); accounts are
// hexadecimal and match in any case.
using Dc09AccountKeys = std::map<std::string, std::string, std::less<>>;

// True for the key lengths of AES-128, -192 and -256 (16, 24, 32 bytes).
bool IsAesKeyLength(size_t bytes);

// Parses one frame "LF crc(4) 0LLL body CR" (the LF and CR may be missing).
// `key` is the AES key (16, 24 or 32 bytes) for "*" frames, or empty. The
// receiver and line fields, when present, must be 1 to 6 hexadecimal digits.
// A decrypted text is taken only when it is whole: a pad of at most 16
// printable characters other than "|", "[" and "]", then "|", the header's
// account, "|" and the data, ending with a time stamp that names a real time
// (or "|]" and a time stamp, an encrypted acknowledgement); anything else is
// what a wrong key gives, and fails with `decryptFailed`.
Dc09Message ParseDc09Frame(std::string_view frame, std::string_view key);
// The same with the key of the header's account from `accountKeys`, and
// `defaultKey` for accounts that have none there.
Dc09Message ParseDc09Frame(std::string_view frame, std::string_view defaultKey,
                           const Dc09AccountKeys& accountKeys);

// The report fields of a message, in report order: "crc_ok", "len_ok", "id",
// "seq", "rcv", "line", "account", "data", "stamp", "encrypted", then "blocks"
// (the extended blocks, see BlocksJson), "decode_error" and "error" when they
// apply.
nlohmann::ordered_json Dc09Fields(const Dc09Message& message);
// What the generic receiver checks: kind (the ID token), the header's account,
// the events, the time stamp, encryption and faults.
MessageFacts Dc09Facts(const Dc09Message& message);
// The message as one JSON object on one line (no line feed).
std::string ToJsonLine(const Dc09Message& message, std::string_view answer);

enum class AnswerKind { kAck, kNak, kDuh };

// The answer frame to `request`:
//  ACK: "ACK" + the request's seq, R, L and #account + "[]" + stamp; when the
//       request was encrypted and `key` is set, "*ACK" and "[" + hex of
//       AES(pad + "|]" + stamp).
//  NAK: "NAK0000R0L0A0[]" + stamp (the DC-09 form, always plain).
//  DUH: "DUH" + the request's seq, R, L and #account + "[]", always plain.
// `pad` supplies the random characters of an encrypted answer (at least 16).
std::string MakeDc09Answer(AnswerKind kind, const Dc09Message& request, std::string_view key,
                           int64_t nowUnix, std::string_view pad);

// UTC stamp "_hh:mm:ss,MM-DD-YYYY".
std::string StampOf(int64_t unixSeconds);

// Cuts a byte stream into frames: each frame starts at a line feed and ends with
// a carriage return. Bytes before a line feed are stray, and so is an empty
// frame (a line feed and a carriage return). A frame may hold at most
// kMaxFrame bytes (more than any length field can announce): when that many
// arrive without a carriage return, they come out as the head of an
// oversized frame, and the rest up to the next line feed is dropped.
class FrameSplitter final : public Splitter {
 public:
  static constexpr size_t kMaxFrame = 8192;
  void Cut(std::string_view bytes, std::vector<Piece>* pieces) override;
  std::string Flush() override;
  size_t Held() const override { return pending_.size(); }

 private:
  std::string pending_;    // from a line feed on, without its carriage return yet
  bool dropping_ = false;  // the rest of an oversized frame, up to the next line feed
};

// The DC-09 receiver protocol for ProtocolReceiver: frames from LF to CR,
// answered with ACK (encrypted when the message was and its account has a
// key), NAK or DUH; a frame with a bad CRC or length, one that cannot be read
// or decrypted, or whose data is not of its token's form, is not readable.
struct Dc09Protocol {
  using Message = Dc09Message;
  using Splitter = FrameSplitter;
  static constexpr ProtocolFeatures kFeatures{.duh = true, .encryption = true, .stamps = true};

  std::string key;              // AES key bytes (16, 24 or 32) for every account, or empty
  Dc09AccountKeys accountKeys;  // keys of single accounts; they win over `key`

  // The key of `account`: its own, else `key`.
  std::string_view KeyFor(std::string_view account) const;
  Message Parse(std::string_view raw) const { return ParseDc09Frame(raw, key, accountKeys); }
  bool Readable(const Message& m) const { return m.crcOk && m.lenOk && m.error.empty() && m.decoded.error.empty(); }
  MessageFacts Facts(const Message& m) const { return Dc09Facts(m); }
  // The answer with a time stamp of `nowUnix` (ACK, NAK).
  std::string Answer(AnswerMode mode, const Message& m, int64_t nowUnix) const;
  // The same at the system clock's time.
  std::string Answer(AnswerMode mode, const Message& m) const;
  nlohmann::ordered_json Fields(const Message& m) const { return Dc09Fields(m); }
};
using Dc09Receiver = ProtocolReceiver<Dc09Protocol>;

}  // namespace sim
