#pragma once
// Base64 (standard and URL-safe, with padding) and hexadecimal text.
// Pure functions; thread-safe.

#include <string>
#include <string_view>

namespace common {

std::string Base64Encode(std::string_view bytes);     // standard alphabet, "=" padding
std::string Base64UrlEncode(std::string_view bytes);  // URL-safe alphabet, "=" padding

// Strict decoding (padding required, no line breaks, no other characters).
// Returns false on malformed input; `out` then holds the bytes decoded before
// the first bad 4-character group (what the converter's own decoder yields).
bool Base64Decode(std::string_view text, std::string* out);
bool Base64UrlDecode(std::string_view text, std::string* out);

std::string HexEncode(std::string_view bytes);       // lower-case digits
std::string HexEncodeUpper(std::string_view bytes);  // upper-case digits
// Accepts upper- and lower-case digits; false on odd length or a non-hex digit.
bool HexDecode(std::string_view text, std::string* out);

}  // namespace common
