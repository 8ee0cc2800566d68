#pragma once
// The names of SIA event codes: the two-letter codes of the public SIA list
// that SIA DCS messages carry (BA burglary alarm, RP automatic test, ...).
//
// Thread safety: a pure function over a constant table.

#include <string_view>

namespace sim {

// The name of two-letter code `code` (upper case, for example "BA" gives
// "Burglary alarm"); "" when the list does not have it.
std::string_view SiaCodeName(std::string_view code);

}  // namespace sim
