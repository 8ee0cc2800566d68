/*
 * Converts between bytes and Base64 or hexadecimal text. Both Base64 flavours share one encoder
 * and one decoder. They differ only in the 64-character alphabet passed to Encode and in the
 * reverse lookup table that MakeDecodeMap builds from that alphabet at compile time. Decode walks
 * the text one 4-character group at a time through DecodeQuantum, which advances a shared cursor
 * and raises a done flag at padding or at the end of input. Hex goes through HexEncodeWith and
 * HexValue.
 */
#include "common/encoding.h"

#include <array>
#include <cstdint>

namespace common {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Marks bytes outside the alphabet in a decode table; 0xFF cannot collide with a real index, which
// runs from 0 to 63.
constexpr uint8_t kInvalid = 0xFF;

using DecodeMap = std::array<uint8_t, 256>;

// Every byte starts as kInvalid, then each of the 64 alphabet characters maps to its position, so
// 'A' maps to 0 and '/' to 63 in the standard alphabet.
constexpr DecodeMap MakeDecodeMap(const char* alphabet) {
  DecodeMap map{};
  for (auto& v : map) v = kInvalid;
  for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return map;
}

constexpr DecodeMap kStdMap = MakeDecodeMap(kStdAlphabet);
constexpr DecodeMap kUrlMap = MakeDecodeMap(kUrlAlphabet);

// Reserves 4 output characters per 3 input bytes, rounded up. Full 3-byte groups become four 6-bit
// indices. A trailing 1 or 2 bytes are zero-filled on the right and padded with '='. For example,
// the single byte 'M' (0x4D) gives v = 0x4D0000, indices 19 and 16, and so "TQ==".
std::string Encode(std::string_view bytes, const char* alphabet) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[v >> 18 & 0x3F];
    out += alphabet[v >> 12 & 0x3F];
    out += alphabet[v >> 6 & 0x3F];
    out += alphabet[v & 0x3F];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18 & 0x3F];
    out += alphabet[v >> 12 & 0x3F];
    out += rest == 2 ? alphabet[v >> 6 & 0x3F] : '=';
    out += '=';
  }
  return out;
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// Decodes one 4-character group starting at `si`, the way the converter's
// decoder does (line breaks skipped, "=" padding only in the last group).
// Appends the group's bytes to `out` only when the group is sound, except
// that a padded group followed by trailing garbage still yields its bytes
// along with the failure. Returns false on malformed input.
bool DecodeQuantum(std::string_view src, size_t& si, const DecodeMap& map, std::string* out,
                   bool* done) {
  uint8_t buf[4] = {0, 0, 0, 0};
  int len = 4;
  bool ok = true;
  // j counts alphabet characters only; a line break undoes the loop's increment with --j so it
  // does not use up a slot.
  for (int j = 0; j < 4; ++j) {
    if (si == src.size()) {
      // Input ended inside a group: padding is required.
      if (j == 0) {
        *done = true;
        return true;
      }
      return false;
    }
    char in = src[si++];
    uint8_t v = map[static_cast<unsigned char>(in)];
    if (v != kInvalid) {
      buf[j] = v;
      continue;
    }
    if (IsLineBreak(in)) {
      --j;
      continue;
    }
    if (in != '=') return false;
    // An '=' in slot 0 or 1 leaves fewer than 8 data bits, so it is malformed. In slot 2 a second
    // '=' must follow, with only line breaks between, giving one output byte. In slot 3 it gives
    // two bytes.
    if (j < 2) return false;
    if (j == 2) {
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      if (si == src.size() || src[si] != '=') return false;
      ++si;
    }
    while (si < src.size() && IsLineBreak(src[si])) ++si;
    if (si < src.size()) ok = false;  // trailing garbage after the padding
    // len is the number of data characters seen: 2 yields one byte and 3 yields two, through the
    // pushes below.
    len = j;
    *done = true;
    break;
  }
  // Reassembles 24 bits from four 6-bit values and emits 1 to 3 bytes according to len. This also
  // runs when ok is false because of trailing garbage, which is how the last group's bytes reach
  // the caller together with the failure.
  uint32_t v = static_cast<uint32_t>(buf[0]) << 18 | static_cast<uint32_t>(buf[1]) << 12 |
               static_cast<uint32_t>(buf[2]) << 6 | buf[3];
  out->push_back(static_cast<char>(v >> 16));
  if (len >= 3) out->push_back(static_cast<char>(v >> 8 & 0xFF));
  if (len == 4) out->push_back(static_cast<char>(v & 0xFF));
  return ok;
}

// Clears out first, so on failure it holds only groups decoded by this call; empty text returns
// true with empty output. The loop stops at the first padded group or when the cursor reaches the
// end.
bool Decode(std::string_view text, const DecodeMap& map, std::string* out) {
  out->clear();
  out->reserve(text.size() / 4 * 3);
  size_t si = 0;
  bool done = false;
  while (si < text.size() && !done) {
    if (!DecodeQuantum(text, si, map, out, &done)) return false;
  }
  return true;
}

// Digit value of one hex character in either case, or -1 for anything else.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `digits` must hold 16 characters. Each byte becomes its high nibble then its low nibble, so 0xAB
// becomes "ab" or "AB".
std::string HexEncodeWith(std::string_view bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStdAlphabet); }
std::string Base64UrlEncode(std::string_view bytes) { return Encode(bytes, kUrlAlphabet); }

bool Base64Decode(std::string_view text, std::string* out) { return Decode(text, kStdMap, out); }
bool Base64UrlDecode(std::string_view text, std::string* out) { return Decode(text, kUrlMap, out); }

std::string HexEncode(std::string_view bytes) { return HexEncodeWith(bytes, "0123456789abcdef"); }
std::string HexEncodeUpper(std::string_view bytes) {
  return HexEncodeWith(bytes, "0123456789ABCDEF");
}

bool HexDecode(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size() / 2);
  size_t i = 0;
  // Converts two characters per step, and an odd trailing character is never read. For example,
  // "abc" leaves out holding 0xAB with i at 2, so the final check returns false.
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi << 4 | lo));
  }
  return i == text.size();
}

}  // namespace common
