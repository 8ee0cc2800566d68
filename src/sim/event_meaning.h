#pragma once
// What an event code in a received message means: the code as a protocol
// found it (a Contact ID event with its qualifier, or a two-letter SIA code)
// and its description from the code tables, for the report line of every
// receiver mode.
//
// Thread safety: pure functions.

#include <nlohmann/json.hpp>
#include <string>

namespace sim {

enum class CodeSystem { kContactId, kSia };

// One event code as a protocol read it from a message.
struct EventCode {
  CodeSystem system = CodeSystem::kContactId;
  std::string qualifier;  // Contact ID: 1, 3, 6 (E, R, P in DC-09 data); SIA: empty
  std::string code;       // Contact ID: three digits; SIA: two letters; as sent
  std::string area;       // group or partition, empty when the message has none
  std::string zone;       // zone or user number, empty when the message has none
};

// True when the tables know the code, and for Contact ID the qualifier too.
[[nodiscard]] bool IsKnown(const EventCode& event);

// The report object of `event`:
//   {"type":"contact-id","qualifier":"1","qualifier_name":"new event",
//    "code":"130","name":"Burglary","area":"01","zone":"015"}
//   {"type":"sia","code":"BA","name":"Burglary alarm","area":"0001","zone":"015"}
// A code or qualifier the tables do not know is named "unknown"; "area" and
// "zone" are left out when empty.
nlohmann::ordered_json Describe(const EventCode& event);

}  // namespace sim
