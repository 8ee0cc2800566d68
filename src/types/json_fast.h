#pragma once
// The fast path of the JSON decoder: reads a document straight into the
// typed value, with the code for each type made at compile time, as long as
// the document is well formed and every value fits where it goes. At the
// first thing it does not take (a syntax error, a value of the wrong type or
// out of range, nesting deeper than kMaxFastDepth, an exception such as
// running out of memory) it gives up, and Decode starts again from the
// original value with the general reader (json.cc), which also gives the
// error message.
//
// Whatever the fast path accepts decodes to exactly what the general reader
// makes of it: the same key matching (exact first, then without regard to
// case), later keys winning, the same handling of null, existing list
// elements decoded into and lists cut to length, map values made afresh;
// texts and numbers go through the same lexer (json_lex.h) and the same
// Scalar functions. Records written by Go (or by Encode) arrive with their
// keys in table order: a key is first compared, quotes and colon included,
// with the one after the previous field, so that it is not lexed at all.
//
// Thread safety: reentrant; nothing is shared.

#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/json.h"
#include "types/json_lex.h"

namespace types::json::detail {

// Deepest nesting the fast path follows (the general reader allows more).
inline constexpr size_t kMaxFastDepth = 512;

struct FastInput {
  explicit FastInput(std::string_view text) : s(text.data()), n(text.size()) {}
  const char* s;
  size_t n;
  size_t i = 0;
  size_t depth = 0;     // open containers
  std::string scratch;  // texts that need decoding
};

[[gnu::always_inline]] inline void FastBlanks(FastInput& in) {
  // Documents written by Go have no blanks: one test for that case.
  if (in.i < in.n && static_cast<unsigned char>(in.s[in.i]) <= ' ') {
    while (in.i < in.n && IsJsonBlank(in.s[in.i])) ++in.i;
  }
}

// True (and past it) when `word` stands at the position.
[[gnu::always_inline]] inline bool FastWord(FastInput& in, std::string_view word) {
  if (in.n - in.i < word.size() || std::memcmp(in.s + in.i, word.data(), word.size()) != 0) return false;
  in.i += word.size();
  return true;
}

// What stands after the `{` at the position: nothing readable (too deep, or
// the end of the text), `}` (passed), or the first member (blanks passed).
// An object with members is one level deeper until its reader leaves it.
enum class Opened { kFail, kEmpty, kMembers };
[[gnu::always_inline]] inline Opened FastOpenObject(FastInput& in) {
  if (++in.depth > kMaxFastDepth) return Opened::kFail;
  ++in.i;
  FastBlanks(in);
  if (in.i >= in.n) return Opened::kFail;
  if (in.s[in.i] != '}') return Opened::kMembers;
  ++in.i;
  --in.depth;
  return Opened::kEmpty;
}

[[gnu::always_inline]] inline bool FastNull(FastInput& in) { return FastWord(in, "null"); }

// After a value: blanks, then `,` (true, `*more` set, blanks after it
// skipped) or `close` (true, `*more` cleared); false for anything else.
[[gnu::always_inline]] inline bool FastNext(FastInput& in, char close, bool* more) {
  FastBlanks(in);
  if (in.i >= in.n) return false;
  const char c = in.s[in.i++];
  if (c == ',') {
    *more = true;
    FastBlanks(in);
    return in.i < in.n;
  }
  *more = false;
  return c == close;
}

// A text at the position (its opening quote) into `*view`.
[[gnu::always_inline]] inline bool FastText(FastInput& in, std::string_view* view) {
  size_t err = 0;
  return LexPlainText(in.s, in.n, &in.i, view) || LexText(in.s, in.n, &in.i, &in.scratch, view, &err);
}

// A plain non-negative integer of up to 18 digits (no fraction, exponent or
// leading zero) at the position into `*value`; false (nothing read) for any
// other number, which goes through LexNumber.
[[gnu::always_inline]] inline bool FastDigits(FastInput& in, uint64_t* value) {
  const char* p = in.s + in.i;
  const char* end = in.s + in.n;
  const char* q = p;
  const char* limit = end - p > 18 ? p + 18 : end;
  uint64_t v = 0;
  while (q < limit && *q >= '0' && *q <= '9') v = v * 10 + static_cast<uint64_t>(*q++ - '0');
  if (q == p || (*p == '0' && q - p > 1)) return false;
  if (q < end && ((*q >= '0' && *q <= '9') || *q == '.' || *q == 'e' || *q == 'E')) return false;
  *value = v;
  in.i = static_cast<size_t>(q - in.s);
  return true;
}

// Fast<T>::Read decodes the value at the position (REQUIRES: not at the
// end, blanks skipped) into `*value`; false: give up.
template <typename T>
struct Fast;

template <typename T>
bool FastRead(FastInput& in, T* value) {
  return Fast<T>::Read(in, value);
}

template <>
struct Fast<std::string> {
  static bool Read(FastInput& in, std::string* value) {
    if (in.s[in.i] != '"') return FastNull(in);  // null keeps a plain field
    if (in.i + 1 < in.n && in.s[in.i + 1] == '"') {
      value->clear();  // ""
      in.i += 2;
      return true;
    }
    std::string_view text;
    if (!FastText(in, &text)) return false;
    AssignText(value, text);
    return true;
  }
};

template <>
struct Fast<bool> {
  static bool Read(FastInput& in, bool* value) {
    if (FastWord(in, "true")) {
      *value = true;
      return true;
    }
    if (FastWord(in, "false")) {
      *value = false;
      return true;
    }
    return FastNull(in);
  }
};

// Numbers: the Scalar function of the general reader decides what fits. A
// plain integer into an integer field is that function's first case (an
// unsigned value that fits), done here.
template <typename T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
struct Fast<T> {
  static bool Read(FastInput& in, T* value) {
    const char c = in.s[in.i];
    if (c != '-' && (c < '0' || c > '9')) return FastNull(in);
    if constexpr (std::is_integral_v<T>) {
      uint64_t digits = 0;
      if (FastDigits(in, &digits)) {
        if (digits > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
        *value = static_cast<T>(digits);
        return true;
      }
    }
    Scalar number(Kind::kUint);
    size_t err = 0;
    if (!LexNumber(in.s, in.n, &in.i, &number, &err)) return false;
    constexpr auto kScalar = TypeOps<T>::kOps.scalar;
    return kScalar(value, number);
  }
};

template <>
struct Fast<RawJson> {
  static bool Read(FastInput& in, RawJson*) { return FastNull(in); }  // anything else: a type error
};

template <typename X>
struct Fast<std::optional<X>> {
  static bool Read(FastInput& in, std::optional<X>* value) {
    if (FastNull(in)) {
      value->reset();
      return true;
    }
    if (!value->has_value()) value->emplace();
    return FastRead(in, &**value);
  }
};

template <typename X, typename A>
struct Fast<std::vector<X, A>> {
  static bool Read(FastInput& in, std::vector<X, A>* list) {
    if (in.s[in.i] != '[') {
      if (!FastNull(in)) return false;
      list->clear();
      return true;
    }
    const bool top = in.depth == 0;
    if (++in.depth > kMaxFastDepth) return false;
    ++in.i;
    FastBlanks(in);
    size_t count = 0;
    if (in.i < in.n && in.s[in.i] == ']') {
      ++in.i;
    } else {
      size_t firstAt = in.i;
      for (bool more = true; more;) {
        if (in.i >= in.n) return false;
        if (top && count < 2) {
          if (count == 0) {
            firstAt = in.i;
          } else {
            list->reserve(ListReserve(firstAt, in.i, in.n));
          }
        }
        // Like Go, decode into an existing element when there is one.
        if (count >= list->size()) list->emplace_back();
        if (!FastRead(in, &(*list)[count])) return false;
        ++count;
        if (!FastNext(in, ']', &more)) return false;
      }
    }
    list->resize(count);
    --in.depth;
    return true;
  }
};

template <typename X, typename C, typename A>
struct Fast<std::map<std::string, X, C, A>> {
  static bool Read(FastInput& in, std::map<std::string, X, C, A>* map) {
    if (in.s[in.i] != '{') {
      if (!FastNull(in)) return false;
      map->clear();
      return true;
    }
    const Opened opened = FastOpenObject(in);
    if (opened != Opened::kMembers) return opened == Opened::kEmpty;
    {
      for (bool more = true; more;) {
        std::string_view key;
        if (in.s[in.i] != '"' || !FastText(in, &key)) return false;
        // Every value is decoded into a fresh element, replacing an earlier one.
        X& slot = (*map)[std::string(key)];
        slot = X{};
        FastBlanks(in);
        if (!FastWord(in, ":")) return false;
        FastBlanks(in);
        if (in.i >= in.n || !FastRead(in, &slot)) return false;
        if (!FastNext(in, '}', &more)) return false;
      }
    }
    --in.depth;
    return true;
  }
};

template <Record T>
struct Fast<T> {
  using Table = RecordOps<T>;
  using Keys = RecordKeys<T>;
  static constexpr size_t kCount = Table::kCount;

  // `"key":` of entry `index` as the encoder writes it.
  static constexpr std::string_view QuotedKey(size_t index) { return Keys::Prefix(index).substr(1); }

  enum class Step { kRead, kOtherKey, kFail };

  // Reads the value of entry I (blanks before it skipped).
  template <size_t I>
  static bool Field(FastInput& in, T* record) {
    FastBlanks(in);
    return in.i < in.n && FastRead(in, &(record->*(std::get<I>(Table::kTable.fields).member)));
  }
  // Reads the member when the text at the position is entry I's quoted key
  // and colon; kOtherKey (nothing read) when it is not.
  template <size_t I>
  static Step Keyed(FastInput& in, T* record) {
    static constexpr std::string_view kKey = QuotedKey(I);
    if (in.n - in.i < kKey.size() || !SameBytes(in.s + in.i, kKey.data(), kKey.size())) return Step::kOtherKey;
    in.i += kKey.size();
    return Field<I>(in, record) ? Step::kRead : Step::kFail;
  }
  template <size_t... I>
  static constexpr std::array<bool (*)(FastInput&, T*), kCount> MakeFields(std::index_sequence<I...>) {
    return {&Field<I>...};
  }
  template <size_t... I>
  static constexpr std::array<Step (*)(FastInput&, T*), kCount> MakeKeyed(std::index_sequence<I...>) {
    return {&Keyed<I>...};
  }
  static constexpr std::array<bool (*)(FastInput&, T*), kCount> kFields =
      MakeFields(std::make_index_sequence<kCount>{});
  static constexpr std::array<Step (*)(FastInput&, T*), kCount> kKeyed =
      MakeKeyed(std::make_index_sequence<kCount>{});

  // Member I when its quoted key stands at the position, then what follows
  // its value: kNext after a comma, kClosed after the closing brace.
  enum class Run { kNext, kClosed, kOtherKey, kFail };
  template <size_t I>
  static Run InOrder(FastInput& in, T* record) {
    const Step step = Keyed<I>(in, record);
    if (step != Step::kRead) return step == Step::kFail ? Run::kFail : Run::kOtherKey;
    bool more = false;
    if (!FastNext(in, '}', &more)) return Run::kFail;
    return more ? Run::kNext : Run::kClosed;
  }

  static bool Read(FastInput& in, T* record) {
    if (in.s[in.i] != '{') return FastNull(in);  // null keeps a record
    const Opened opened = FastOpenObject(in);
    if (opened != Opened::kMembers) return opened == Opened::kEmpty;
    // Straight through the table while the keys come in its order (as Go
    // and Encode write them); then key by key.
    size_t next = 0;  // the entry after the last one matched
    Run run = Run::kNext;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((run = InOrder<I>(in, record), run == Run::kNext ? (next = I + 1, true) : false) && ...);
    }(std::make_index_sequence<kCount>{});
    if (run == Run::kFail) return false;
    for (bool more = run != Run::kClosed; more;) {
      const Step step = next < kCount ? kKeyed[next](in, record) : Step::kOtherKey;
      if (step == Step::kFail) return false;
      if (step == Step::kRead) {
        ++next;
      } else {
        std::string_view key;
        if (in.s[in.i] != '"' || !FastText(in, &key)) return false;
        const size_t field = Table::Find(key, next);
        FastBlanks(in);
        if (!FastWord(in, ":")) return false;
        if (field < kCount) {
          if (!kFields[field](in, record)) return false;
          next = field + 1;
        } else if (!SkipValue(in.s, in.n, &in.i, &in.scratch, kMaxFastDepth - in.depth)) {
          return false;  // an unknown key's value, skipped
        }
      }
      if (!FastNext(in, '}', &more)) return false;
    }
    --in.depth;
    return true;
  }
};

template <typename T>
bool DecodeFast(std::string_view text, T* out) {
  FastInput in(text);
  FastBlanks(in);
  if (in.i >= in.n) return false;
  try {
    if (!FastRead(in, out)) return false;
  } catch (const std::exception&) {
    return false;  // the general reader reports it
  }
  FastBlanks(in);
  return in.i == in.n;
}

}  // namespace types::json::detail
