#pragma once
// The lexical layer of the JSON decoder, shared by its general reader
// (json.cc) and its fast path (json_fast.h), so that both read texts and
// numbers alike: texts with Go's replacement of invalid UTF-8 and lone
// surrogate escapes by U+FFFD, numbers as unsigned, signed or float values.
// Positions are byte offsets into the input `s[0, n)`; a failure gives the
// position of the byte that breaks the token, or `n` when the input ends
// first.
//
// Thread safety: pure functions; nothing is shared.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ascii_scan.h"

namespace types::json::detail {

enum class Kind { kBool, kInt, kUint, kFloat, kString };

// One scalar JSON value. For kFloat `literal` is the number as written; for
// kString `text` is the decoded text (valid while the sink's call lasts).
struct Scalar {
  explicit Scalar(Kind k) : kind(k) {}
  Kind kind;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsignedInteger = 0;
  double floating = 0;
  std::string_view literal;
  std::string_view text;
};

// Replaces `*out` with `text` (which must not lie in `*out`). Appending to
// the cleared string is a shorter path through the library than assign.
[[gnu::always_inline]] inline void AssignText(std::string* out, std::string_view text) {
  out->clear();
  if (!text.empty()) out->append(text.data(), text.size());
}

inline bool IsJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The common case of LexText, small enough to inline: a text of plain ASCII
// up to its closing quote. REQUIRES: `s[*i]` is the opening quote. On true
// `*view` is the text in the input and `*i` is past the closing quote; on
// false nothing has changed.
[[gnu::always_inline]] inline bool LexPlainText(const char* s, size_t n, size_t* i, std::string_view* view) {
  const size_t first = *i + 1;
  const size_t end = first + common::PlainAsciiPrefix<0x7F, '"', '\\'>(s + first, n - first);
  if (end >= n || s[end] != '"') return false;
  *view = std::string_view(s + first, end - first);
  *i = end + 1;
  return true;
}

// Reads the text whose opening quote is at `s[*i]`. On success `*i` is past
// the closing quote and `*view` is the decoded text: in the input when it
// needed no change, else in `*scratch` (a buffer kept across calls; its
// content and size are otherwise unspecified). On failure returns false with
// the position in `*err`; `*i` is then unspecified.
[[nodiscard]] bool LexText(const char* s, size_t n, size_t* i, std::string* scratch, std::string_view* view,
                           size_t* err);

// Reads the number at `s[*i]` (a minus sign or a digit) with JSON's grammar.
// Integers that fit 64 bits come as kUint (non-negative) or kInt (negative,
// "-0" included); fractions, exponents and longer integers as kFloat with
// their literal. On success `*i` is past the number. A grammar failure
// returns false with `*i` unchanged; a float too large for a double returns
// false with `*i` past it (it is a token all the same). `*err` is the
// position of the failure.
[[nodiscard]] bool LexNumber(const char* s, size_t n, size_t* i, Scalar* out, size_t* err);

// Skips the well-formed value at `s[*i]` (blanks before it skipped) and sets
// `*i` past it. Returns false on a syntax error, or when containers nest more
// than `room` deep: the caller then leaves the document to the general
// reader. `scratch` as for LexText.
[[nodiscard]] bool SkipValue(const char* s, size_t n, size_t* i, std::string* scratch, size_t room);

}  // namespace types::json::detail
