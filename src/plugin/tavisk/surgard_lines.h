#pragma once
// The lines a receiver writes to the CMS computer in the two compatibility
// types "MLR2" and "MLR2000": the alarm line carrying one Contact ID event,
// the heartbeat line, and the acknowledgement rule (ACK byte 0x06 anywhere in
// the answer). Every line ends with DC4 (0x14).
//
// Thread safety: pure functions; callable from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavisk {

inline constexpr char kDC4 = 0x14;  // ends every line
inline constexpr char kACK = 0x06;
inline constexpr char kNAK = 0x15;

// Receive buffers: fresh and zero-filled for every attempt.
inline constexpr size_t kAlarmBufferSize = 64;

// The fields of one alarm line, inserted as given (no padding, no checks).
struct AlarmFields {
  std::string_view receiverNum;  // two digits by the form rule
  std::string_view lineNum;      // one digit (MLR2) or three (MLR2000)
  std::string_view account;
  std::string_view cidCode;      // the event-code table's code, as stored
  std::string_view area;         // two characters of the message data
  std::string_view zone;         // three characters of the message data
};

// "5" receiver line " 18" account code area zone DC4. The protocol field
// " 18" is Contact ID's protocol number.
[[nodiscard]] std::string AlarmLine(const AlarmFields& fields);

// The heartbeat line of `compatibility` (exact, case-sensitive):
//   "MLR2000": "1" receiver "000", 11 spaces, "@", 4 spaces, DC4;
//   "MLR2":    "1011" (receiver 01, line 1 always), 11 spaces, "@", 4 spaces, DC4.
// nullopt for any other text.
[[nodiscard]] std::optional<std::string> HeartbeatLine(std::string_view compatibility,
                                                       std::string_view receiverNum);

// True when some byte of `buffer` (the whole buffer, whatever else it holds)
// is ACK.
[[nodiscard]] bool HasAck(std::span<const char> buffer);

// The CMS answers every line with one ACK or NAK byte. The length of the
// first answer in `received` (up to and including the first ACK or NAK);
// 0 while it holds none.
[[nodiscard]] size_t AnswerLength(std::string_view received);

// The bytes of `buffer` as decimal numbers in brackets, "[21 6 0]": how the
// log shows an answer.
[[nodiscard]] std::string ByteList(std::span<const char> buffer);

}  // namespace tavisk
