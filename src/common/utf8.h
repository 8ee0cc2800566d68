#pragma once
// UTF-8 with the acceptance rules of the converter service's runtime: no
// overlong forms, no surrogates, nothing above U+10FFFF. Pure; thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Length (2 to 4) of the valid multi-byte sequence starting at `text[i]`, or 0
// when the byte there starts no valid sequence (also for an ASCII byte).
[[nodiscard]] size_t ValidUtf8Len(std::string_view text, size_t i);

// Decodes the character at the start of `text` (non-empty) as a range loop
// over a string does: an invalid or truncated sequence yields U+FFFD and a
// width of one byte.
[[nodiscard]] char32_t DecodeRune(std::string_view text, size_t* width);

// Appends `cp` (at most U+10FFFF) in UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace common
