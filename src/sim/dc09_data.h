#pragma once
// The meaning of a DC-09 message's data as a receiver reads it: the account
// of the data block, its Contact ID event (ADM-CID) or SIA codes (SIA-DCS),
// the extended blocks that follow it ([R...], [I...], [V...] and the other
// one-letter blocks), and the time stamp as an instant.
//
// Thread safety: pure functions.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/event_meaning.h"

namespace sim {

// At most this many event codes and extended blocks are read from one
// message; the rest is reported as not read.
inline constexpr size_t kMaxDc09Events = 16;
inline constexpr size_t kMaxDc09Blocks = 16;

struct Dc09Data {
  std::string account;                              // after "#" in the data block, or empty
  std::vector<EventCode> events;                    // in message order
  std::vector<std::pair<char, std::string>> blocks;  // extended blocks in message order
  std::string error;  // what in the data could not be read; empty when all of it could
};

// Reads `data` ("[#1234|E130 01 015][RGround floor]", the form Dc09Message
// keeps for plain and decrypted messages alike) of a message with ID token
// `token`. ADM-CID data "Q EEE GG ZZZ" gives one Contact ID event (qualifier
// a letter or digit, the tables know E, R, P and 1, 3, 6; event, area and zone
// hexadecimal digits, one space between); SIA-DCS data "N" or "O", then fields separated by "/"
// ("ri0001/BA015"), gives one SIA event per two-letter code, with the area
// of the "ri" field before it. Data that does not have the token's form
// (ADM-CID and SIA-DCS data without an event among them) gives an event
// without a qualifier (so an unknown one) and says why in `error`; other
// tokens (NULL, ACK, ...) give no events. Extended blocks run to the "]" that
// ends the data or comes before the next block's "[" and capital letter.
Dc09Data ParseDc09Data(std::string_view token, std::string_view data);

// The extended blocks as a report object: {"R":"Ground floor","I":"Alice"};
// a letter that comes more than once holds an array of its texts.
nlohmann::ordered_json BlocksJson(const std::vector<std::pair<char, std::string>>& blocks);

// The instant of a DC-09 time stamp "_hh:mm:ss,MM-DD-YYYY" (UTC). False when
// the text does not have that form or names no real time (month 13, 25:00).
[[nodiscard]] bool ParseDc09Stamp(std::string_view stamp, int64_t* unixSeconds);

}  // namespace sim
