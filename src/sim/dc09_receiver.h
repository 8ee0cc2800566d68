#pragma once
// The receiver side of SIA DC-09 for commissioning and tests: parsing of the
// frames a transmitter sends (CRC, length, ID token, sequence, receiver and line
// fields, account, data, time stamp, AES-128 decryption) and the answer frames
// a receiver sends back (ACK, NAK, DUH).
// Written independently of the plugin's frame builders, so that each checks the
// other.
//
// Thread safety: pure functions and a per-connection splitter object (one
// FrameSplitter per connection, used by one thread).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/receiver_server.h"

namespace sim {

// One parsed frame. Fields that could not be found stay empty.
struct Dc09Message {
  bool crcOk = false;      // the CRC field matches the body
  bool lenOk = false;      // the length field matches the body
  bool encrypted = false;  // the ID token starts with "*"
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
};

// Parses one frame "LF crc(4) 0LLL body CR" (the LF and CR may be missing).
// `key` is the AES-128 key (16 bytes) for "*" frames, or empty.
Dc09Message ParseDc09Frame(std::string_view frame, std::string_view key);

// The report fields of a message, in report order.
nlohmann::ordered_json Dc09Fields(const Dc09Message& message);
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
// a carriage return. Bytes before a line feed are dropped.
class FrameSplitter {
 public:
  // Adds received bytes; returns the frames completed by them (LF..CR included).
  std::vector<std::string> Add(std::string_view bytes);

 private:
  std::string pending_;
};

// The DC-09 receiver protocol for ProtocolReceiver: frames from LF to CR,
// answered with ACK (encrypted when the message was and a key is set), NAK
// or DUH; a frame with a bad CRC or length, or one that cannot be read or
// decrypted, is not readable.
struct Dc09Protocol {
  using Message = Dc09Message;
  using Splitter = FrameSplitter;
  std::string key;  // AES-128 key bytes (16) or empty

  Message Parse(std::string_view raw) const { return ParseDc09Frame(raw, key); }
  bool Readable(const Message& m) const { return m.crcOk && m.lenOk && m.error.empty(); }
  std::string Answer(AnswerMode mode, const Message& m) const;
  nlohmann::ordered_json Fields(const Message& m) const { return Dc09Fields(m); }
};
using Dc09Receiver = ProtocolReceiver<Dc09Protocol>;

}  // namespace sim
