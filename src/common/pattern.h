#pragma once
// The form's pattern check. Thread-safe.

#include <string_view>

namespace common {

// Removes every "/" from `pattern`, then searches `value` for a match of the
// remaining regular expression (RE2, Go syntax; the pattern's own ^ and $
// make it a whole-value match). On a mismatch, or when the pattern does not
// compile, writes the error record "not match data:<value>, rule: <pattern>"
// (pattern with its slashes) and returns false.
[[nodiscard]] bool IsMatchRule(std::string_view value, std::string_view pattern);

// The same check without the error record.
[[nodiscard]] bool MatchesRule(std::string_view value, std::string_view pattern);

}  // namespace common
