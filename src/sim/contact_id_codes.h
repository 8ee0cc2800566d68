#pragma once
// The names of Contact ID events: the three-digit event codes of the public
// list (100s alarms, 200s supervisory, 300s troubles, 400s openings, closings
// and access, 500s bypasses and disables, 600s tests and miscellaneous) and
// the qualifier that says whether an event is new, a restore or a status.
//
// Thread safety: pure functions over constant tables.

#include <string_view>

namespace sim {

// The name of event code `code` (three decimal digits, for example "130"
// gives "Burglary"); "" when the list does not have the code or `code` is not
// three digits.
std::string_view ContactIdEventName(std::string_view code);

// The meaning of an event qualifier: "new event" for 1 (E in DC-09 ADM-CID
// data), "restore" for 3 (R), "status" for 6 (P, a condition reported before
// that is still present); "" for anything else.
std::string_view ContactIdQualifierName(std::string_view qualifier);

}  // namespace sim
