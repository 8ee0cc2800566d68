#pragma once
// Base64 (standard and URL-safe, with padding) and hexadecimal text.
// Pure functions; thread-safe.

#include <string>
#include <string_view>

namespace common {

std::string Base64Encode(std::string_view bytes);     // standard alphabet, "=" padding
std::string Base64UrlEncode(std::string_view bytes);  // URL-safe alphabet, "=" padding

// Strict decoding: padding required, nothing after the padding, no character
// outside the alphabet; line breaks (CR, LF) are skipped, as the converter's
// own decoder does. Returns false on malformed input; `out` then holds the
// bytes decoded before the first bad 4-character group (what that decoder
// yields), plus the last group's bytes when only garbage after its padding
// is wrong.
[[nodiscard]] bool Base64Decode(std::string_view text, std::string* out);
[[nodiscard]] bool Base64UrlDecode(std::string_view text, std::string* out);

std::string HexEncode(std::string_view bytes);       // lower-case digits
std::string HexEncodeUpper(std::string_view bytes);  // upper-case digits
// Accepts upper- and lower-case digits; false on odd length or a non-hex digit
// (`out` then holds the bytes decoded before the fault).
[[nodiscard]] bool HexDecode(std::string_view text, std::string* out);

}  // namespace common
