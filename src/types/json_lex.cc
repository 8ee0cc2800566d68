/*
 * Lexes the pieces of a JSON document shared by the fast path and the general reader: texts,
 * numbers, and whole values that are only skipped. Each function takes the input as pointer and
 * length plus a position that it moves past what it read; LexText and LexNumber also set `*err` to
 * the offending position when they fail. LexText returns a view into the input when a text needs
 * no decoding, and otherwise decodes into the caller's scratch string, so the view lasts only
 * until that string is next used. SkipValue validates a value of any kind without keeping it,
 * recursing into containers.
 */
#include "types/json_lex.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/utf8.h"

namespace types::json::detail {
namespace {

// Room kept ahead of the write position while a text is decoded: the
// largest single step (a block of plain bytes) writes sixteen bytes.
constexpr size_t kTextSlack = 64;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `s[i]`, or -1.
int EscapeAt(const char* s, size_t n, size_t i) {
  if (i + 6 > n || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Writes `cp` (at most U+10FFFF) in UTF-8 at `p`; returns the end.
char* PutUtf8(char* p, uint32_t cp) {
  // One to four bytes by range, e.g. U+00E9 gives 0xC3 0xA9.
  if (cp < 0x80) {
    *p++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *p++ = static_cast<char>(0xC0 | (cp >> 6));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (cp >> 12));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (cp >> 18));
    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return p;
}

bool SkipLiteral(const char* s, size_t n, size_t* i, std::string_view word) {
  // The length test comes first, so memcmp never reads past the end; requires `*i <= n`.
  if (n - *i < word.size() || std::memcmp(s + *i, word.data(), word.size()) != 0) return false;
  *i += word.size();
  return true;
}

void SkipBlanks(const char* s, size_t n, size_t* i) {
  while (*i < n && IsJsonBlank(s[*i])) ++*i;
}

}  // namespace

bool LexText(const char* s, size_t n, size_t* at, std::string* scratch, std::string_view* view, size_t* err) {
  const size_t first = *at + 1;
  size_t i = first + common::PlainAsciiPrefix<0x7F, '"', '\\'>(s + first, n - first);
  // The closing quote right after the plain run means nothing needs decoding: the view points into
  // the input and scratch is untouched.
  if (i < n && s[i] == '"') {
    *view = std::string_view(s + first, i - first);
    *at = i + 1;
    return true;
  }
  // The decoded text is written through a pointer into `*scratch`, whose
  // size is the room; the room is doubled when less than kTextSlack is left.
  std::string& buf = *scratch;
  const size_t plain = i - first;
  // Using the existing capacity when it is larger costs no allocation; e.g. 100 plain bytes need
  // at least 164.
  if (buf.size() < plain + kTextSlack) buf.resize(std::max(plain + kTextSlack, buf.capacity()));
  char* base = buf.data();
  std::memcpy(base, s + first, plain);
  char* p = base + plain;
  for (;;) {
    // Checked before every step, so at least kTextSlack bytes are free for any single write.
    // `base` is reloaded after the resize because the data may move; `p` keeps its offset.
    if (static_cast<size_t>(base + buf.size() - p) < kTextSlack) {
      const size_t used = static_cast<size_t>(p - base);
      buf.resize(2 * buf.size());
      base = buf.data();
      p = base + used;
    }
    // Plain bytes, a block of sixteen at a time.
    const size_t window = n - i < 16 ? n - i : 16;
    const size_t run = common::CopyPlainAscii<0x7F, '"', '\\'>(s + i, window, p);
    i += run;
    p += run;
    // A full block means more plain bytes may follow; a shorter run stopped at a byte that needs a
    // look, or at the end.
    if (run == 16) continue;
    // The input ended before the closing quote.
    if (i >= n) {
      *err = n;
      return false;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\' && i + 1 < n && (s[i + 1] == '"' || s[i + 1] == '\\')) {
      // The escapes of JSON held in a text.
      *p++ = s[i + 1];
      i += 2;
      continue;
    }
    if (c == '"') {
      *view = std::string_view(base, static_cast<size_t>(p - base));
      *at = i + 1;
      return true;
    }
    // Raw control bytes are refused inside a text.
    if (c < 0x20) {
      *err = i;
      return false;
    }
    // A valid UTF-8 sequence is copied as is. An invalid byte becomes U+FFFD (three bytes) and
    // only that byte is passed, so e.g. two stray 0xFF bytes give six bytes.
    if (c >= 0x80) {
      const size_t len = common::ValidUtf8Len(std::string_view(s, n), i);
      if (len != 0) {
        std::memcpy(p, s + i, len);
        p += len;
        i += len;
      } else {
        std::memcpy(p, "\xEF\xBF\xBD", 3);
        p += 3;
        ++i;
      }
      continue;
    }
    // A backslash.
    if (i + 1 >= n) {
      *err = n;
      return false;
    }
    const char e = s[i + 1];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        *p++ = e;
        break;
      case 'b':
        *p++ = '\b';
        break;
      case 'f':
        *p++ = '\f';
        break;
      case 'n':
        *p++ = '\n';
        break;
      case 'r':
        *p++ = '\r';
        break;
      case 't':
        *p++ = '\t';
        break;
      case 'u': {
        uint32_t unit = 0;
        for (size_t k = i + 2; k < i + 6; ++k) {
          if (k >= n) {
            *err = n;
            return false;
          }
          const int h = HexValue(s[k]);
          if (h < 0) {
            *err = k;
            return false;
          }
          unit = unit * 16 + static_cast<uint32_t>(h);
        }
        uint32_t cp = unit;
        size_t len = 6;
        if (unit >= 0xD800 && unit < 0xDC00) {
          const int low = EscapeAt(s, n, i + 6);
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            len = 12;
          } else {
            cp = common::kReplacementChar;
          }
        } else if (unit >= 0xDC00 && unit < 0xE000) {
          cp = common::kReplacementChar;
        }
        p = PutUtf8(p, cp);
        i += len;
        continue;
      }
      // Any other letter after a backslash fails at that letter.
      default:
        *err = i + 1;
        return false;
    }
    // Every single-letter escape is two bytes.
    i += 2;
  }
}

// Expects `s[*i]` to be '-' or a digit, as the callers check. A leading zero is taken alone, so
// "012" stops after the 0 and the caller sees the 1.
bool LexNumber(const char* s, size_t n, size_t* i, Scalar* out, size_t* err) {
  const size_t start = *i;
  size_t q = start;
  bool negative = false;
  auto needDigit = [&]() {
    if (q >= n) {
      *err = n;
      return false;
    }
    if (!IsDigit(s[q])) {
      *err = q;
      return false;
    }
    return true;
  };
  if (s[q] == '-') {
    negative = true;
    ++q;
    if (!needDigit()) return false;
  }
  const size_t digits = q;
  if (s[q] == '0') {
    ++q;
  } else {
    while (q < n && IsDigit(s[q])) ++q;
  }
  const size_t digitsEnd = q;
  bool isFloat = false;
  if (q < n && s[q] == '.') {
    isFloat = true;
    ++q;
    if (!needDigit()) return false;
    while (q < n && IsDigit(s[q])) ++q;
  }
  if (q < n && (s[q] == 'e' || s[q] == 'E')) {
    isFloat = true;
    ++q;
    if (q < n && (s[q] == '+' || s[q] == '-')) ++q;
    if (!needDigit()) return false;
    while (q < n && IsDigit(s[q])) ++q;
  }
  *i = q;
  // The digits are summed with overflow checks. A negative value may reach 2^63:
  // "-9223372036854775808" becomes INT64_MIN, because the unsigned subtraction wraps to its bit
  // pattern. "-0" is kInt zero.
  if (!isFloat) {
    uint64_t v = 0;
    bool overflow = false;
    for (size_t k = digits; k < digitsEnd; ++k) {
      const auto d = static_cast<uint64_t>(s[k] - '0');
      if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, d, &v)) {
        overflow = true;
        break;
      }
    }
    if (!overflow) {
      if (!negative) {
        out->kind = Kind::kUint;
        out->unsignedInteger = v;
        return true;
      }
      if (v <= static_cast<uint64_t>(INT64_MAX) + 1) {
        out->kind = Kind::kInt;
        out->integer = static_cast<int64_t>(0 - v);
        return true;
      }
    }
  }
  // Floats, and integers beyond 64 bits.
  out->kind = Kind::kFloat;
  // Kept so that a caller can use the exact text of a float or an oversized integer.
  out->literal = std::string_view(s + start, q - start);
  auto r = std::from_chars(s + start, s + q, out->floating);
  // strtod needs a terminated string, which the input is not, hence the copy. It gives zero or a
  // subnormal for tiny values and infinity for huge ones.
  if (r.ec == std::errc::result_out_of_range) {
    // Too small reads as zero or a subnormal; too large is refused.
    std::string copy(out->literal);
    out->floating = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(out->floating)) {
      *err = q - 1;
      return false;
    }
  } else if (r.ec != std::errc()) {
    *err = q - 1;  // not reached: the grammar above is a subset of from_chars's
    return false;
  }
  return true;
}

// `room` is how many more containers may open; each level spends one, so zero refuses any `[` or
// `{`. Texts are fully decoded into scratch and discarded, so bad escapes are still caught.
bool SkipValue(const char* s, size_t n, size_t* i, std::string* scratch, size_t room) {
  SkipBlanks(s, n, i);
  if (*i >= n) return false;
  size_t err = 0;
  switch (s[*i]) {
    case '"': {
      std::string_view text;
      return LexText(s, n, i, scratch, &text, &err);
    }
    case 't':
      return SkipLiteral(s, n, i, "true");
    case 'f':
      return SkipLiteral(s, n, i, "false");
    case 'n':
      return SkipLiteral(s, n, i, "null");
    case '[':
    case '{': {
      if (room == 0) return false;
      const bool array = s[*i] == '[';
      const char close = array ? ']' : '}';
      ++*i;
      SkipBlanks(s, n, i);
      if (*i < n && s[*i] == close) {
        ++*i;
        return true;
      }
      for (;;) {
        if (!array) {
          std::string_view key;
          if (*i >= n || s[*i] != '"' || !LexText(s, n, i, scratch, &key, &err)) return false;
          SkipBlanks(s, n, i);
          if (*i >= n || s[*i] != ':') return false;
          ++*i;
        }
        if (!SkipValue(s, n, i, scratch, room - 1)) return false;
        SkipBlanks(s, n, i);
        if (*i >= n) return false;
        // A trailing comma such as "[1,]" fails at the next call, because `]` starts no value.
        const char c = s[(*i)++];
        if (c == close) return true;
        if (c != ',') return false;
        SkipBlanks(s, n, i);
      }
    }
    default: {
      const char c = s[*i];
      if (c != '-' && !IsDigit(c)) return false;
      // The same number grammar as reading applies; the result is thrown away.
      Scalar number(Kind::kFloat);
      return LexNumber(s, n, i, &number, &err);
    }
  }
}

}  // namespace types::json::detail
