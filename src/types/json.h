#pragma once
// JSON codec with the semantics of the converter service's encoder and
// decoder (Go's encoding/json), driven by the records' field tables
// (json_fields.h).
//
// Decoding: object keys match the table keys without regard to letter case,
// an exact match preferred; keys are applied in document order, so a later key
// for the same field wins; unknown keys are ignored; absent fields keep their
// value. A JSON value of the wrong type (text for a number, 1.5 or 1e2 for an
// integer, a number out of the field's range, a negative number for an
// unsigned field, an object for a list, ...) fails the whole decode. JSON null
// leaves a plain field unchanged, resets an optional to nullopt and clears a
// list or map. Text with bytes that are not UTF-8, or with lone surrogate
// escapes, decodes with U+FFFD in their place. Nesting deeper than 10000 fails.
//
// Encoding: every field of the table, in table order, without blanks; nullopt
// and empty lists and maps as null (std::optional<std::vector<X>> writes an
// engaged empty list as []); map keys sorted; texts escaped as Go does (<, >,
// &, U+2028, U+2029 as \u escapes, other controls as \u00xx, invalid UTF-8
// bytes as \ufffd each); float as Go's shortest form ('e' form below 1e-6 and
// from 1e21).
//
// Member types: bool, int32_t, int64_t, uint64_t, float, double, std::string,
// std::optional<X>, std::vector<X>, std::map<std::string, X>, and records with
// a field table. For encoding only: RawJson (written as it is) and
// std::variant of encodable types (the held alternative is written), for lists
// whose elements differ in type.
//
// Decode tries a fast path made per type first (json_fast.h) and gives what
// it does not take to the general reader (json.cc); texts and numbers are
// read alike by both (json_lex.h).
//
// Thread safety: every function is reentrant; nothing is shared.

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "types/json_fields.h"
#include "types/json_lex.h"

namespace types::json {

// A JSON text that is written as it is (for example an element encoded
// before). REQUIRES: `text` is one valid JSON value. Encode only: decoding
// into it fails like any value of the wrong type.
struct RawJson {
  std::string text;
};

// Decodes `text` into `*out` with Go's rules. Returns false with a Go-like
// message in `*error` (when non-null). A syntax error leaves `*out` untouched;
// after a type error the fields decoded so far have been set, as in Go.
// REQUIRES: `text` does not lie in `*out`.
template <typename T>
[[nodiscard]] bool Decode(std::string_view text, T* out, std::string* error);

// Replaces `*out` with the encoding of `value`. Fails only for NaN or infinite
// floats: returns false with the message in `*error` (when non-null).
template <typename T>
[[nodiscard]] bool Encode(const T& value, std::string* out, std::string* error);

// The encoding of `value`; for records without floats or with finite ones. On
// a NaN or infinite float the failure is logged and the result is empty.
template <typename T>
std::string Encode(const T& value);

// One JSON string with Go's escaping, quotes included.
std::string Quote(std::string_view text);

// True when `text` contains the key enclosed in double quotes (a plain text
// search, not a parse).
bool HasQuotedKey(std::string_view text, std::string_view key);

// ---------------------------------------------------------------------------
// Implementation details.

namespace detail {

template <typename T>
concept Record = requires { JsonFields(static_cast<const T*>(nullptr)); };

template <typename T>
struct IsOptional : std::false_type {};
template <typename X>
struct IsOptional<std::optional<X>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename X, typename A>
struct IsVector<std::vector<X, A>> : std::true_type {};
template <typename T>
struct IsVariant : std::false_type {};
template <typename... X>
struct IsVariant<std::variant<X...>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename X, typename C, typename A>
struct IsMap<std::map<std::string, X, C, A>> : std::true_type {};

// ---- decoding: type-erased sinks driven by a streaming parser (json.cc) ----

struct Ops;
struct Sink {
  void* target = nullptr;  // nullptr: the value is skipped
  const Ops* ops = nullptr;
};

// What the parser may do with a value of one C++ type. Null function pointers
// mean "this JSON kind does not fit".
struct Ops {
  std::string (*goType)();             // type name for error messages
  bool numeric;                        // numbers are reported with their literal
  void (*null)(void* target);          // JSON null
  Sink (*unwrap)(void* target);        // optional: engage and give the inner value
  bool (*scalar)(void* target, const Scalar& value);  // false: wrong type or range
  // Objects: the sink for `key` (target nullptr for an unknown key). Records
  // set `*field` to the matched table key and `*record` to their name, and
  // keep in `*hint` (0 for a new object) the entry after the one matched:
  // keys mostly arrive in table order, so that entry is tried first.
  Sink (*member)(void* target, std::string_view key, std::string_view* field,
                 std::string_view* record, size_t* hint);
  // Arrays: the sink of element `index`; then the final element count.
  Sink (*element)(void* target, size_t index);
  void (*endArray)(void* target, size_t count);
  // Lists: room for `count` elements (a hint; may be null).
  void (*reserve)(void* target, size_t count) = nullptr;
};

template <typename T>
const Ops& OpsOf();

template <typename T>
Sink MakeSink(T* target) {
  return Sink{target, &OpsOf<T>()};
}

bool DecodeSink(std::string_view text, Sink root, bool* syntaxError, std::string* error);

// The fast path of Decode (json_fast.h): decodes `text` into `*out` when the
// document is well formed and every value fits; false when it gives up, with
// `*out` then partly written.
template <typename T>
[[nodiscard]] bool DecodeFast(std::string_view text, T* out);

// Decode through the general reader alone (what Decode falls back on).
template <typename T>
[[nodiscard]] bool DecodeGeneral(std::string_view text, T* out, std::string* error);

// Most elements a top-level list is given room for ahead of its elements.
inline constexpr size_t kMaxListReserve = 16384;

// The room a top-level list gets once its second element starts at
// `second` (the first at `first`) in a text of `n` bytes: as many elements
// as the rest of the text holds at the size of the first, so that they are
// not moved again and again as the list grows.
inline size_t ListReserve(size_t first, size_t second, size_t n) {
  const size_t size = second > first ? second - first : 1;
  const size_t estimate = 1 + (n - second) / size;
  return estimate < kMaxListReserve ? estimate : kMaxListReserve;
}

template <typename T>
bool ScalarInt(void* target, const Scalar& v) {
  int64_t n;
  if (v.kind == Kind::kInt) {
    n = v.integer;
  } else if (v.kind == Kind::kUint) {
    if (v.unsignedInteger > static_cast<uint64_t>(INT64_MAX)) return false;
    n = static_cast<int64_t>(v.unsignedInteger);
  } else {
    return false;
  }
  if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return false;
  *static_cast<T*>(target) = static_cast<T>(n);
  return true;
}
bool ScalarUint64(void* target, const Scalar& v);
bool ScalarFloat(void* target, const Scalar& v);
bool ScalarDouble(void* target, const Scalar& v);
bool ScalarBool(void* target, const Scalar& v);
bool ScalarString(void* target, const Scalar& v);

inline void NullKeep(void*) {}

std::string QualifiedName(std::string_view recordName);

// Case-insensitive key match as Go's decoder does it (ASCII letters, plus the
// Kelvin sign for k and the long s for s).
bool EqualFoldKey(std::string_view tableKey, std::string_view inputKey);

// True when the `n` bytes at `p` and `q` are the same. Compares in
// word-sized loads (overlapping at the end) instead of calling memcmp: keys
// are a few bytes and are compared once per member decoded; with `n` known
// at compile time the comparison is a few loads.
[[gnu::always_inline]] inline bool SameBytes(const char* p, const char* q, size_t n) {
  auto load8 = [](const char* at) {
    uint64_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
  };
  auto load4 = [](const char* at) {
    uint32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (load8(p + i) != load8(q + i)) return false;
    }
    return load8(p + n - 8) == load8(q + n - 8);
  }
  if (n >= 4) return load4(p) == load4(q) && load4(p + n - 4) == load4(q + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

// True when the two keys hold the same bytes.
inline bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && SameBytes(a.data(), b.data(), a.size());
}

template <typename T>
struct RecordOps {
  static constexpr auto kTable = JsonFields(static_cast<const T*>(nullptr));
  static constexpr size_t kCount = std::tuple_size_v<decltype(kTable.fields)>;
  struct Entry {
    std::string_view key;
    Sink (*get)(void*);
  };
  template <size_t I>
  static Sink Get(void* object) {
    return MakeSink(&(static_cast<T*>(object)->*(std::get<I>(kTable.fields).member)));
  }
  template <size_t... I>
  static constexpr std::array<Entry, kCount> MakeEntries(std::index_sequence<I...>) {
    return {Entry{std::get<I>(kTable.fields).key, &Get<I>}...};
  }
  static constexpr std::array<Entry, kCount> kEntries = MakeEntries(std::make_index_sequence<kCount>{});

  // The entry for `key`, or kCount for none. An exact match wins over a
  // case-insensitive one anywhere in the table; keys are unique, so the
  // exact search may start with the entry `hint` (keys mostly come in table
  // order, some left out) and go round.
  static size_t Find(std::string_view key, size_t hint) {
    const size_t start = hint < kCount ? hint : 0;
    for (size_t i = start; i < kCount; ++i) {
      if (SameKey(kEntries[i].key, key)) return i;
    }
    for (size_t i = 0; i < start; ++i) {
      if (SameKey(kEntries[i].key, key)) return i;
    }
    for (size_t i = 0; i < kCount; ++i) {
      if (EqualFoldKey(kEntries[i].key, key)) return i;
    }
    return kCount;
  }
  static Sink Member(void* target, std::string_view key, std::string_view* field,
                     std::string_view* record, size_t* hint) {
    *record = kTable.name;
    const size_t i = Find(key, *hint);
    if (i == kCount) return Sink{};
    *field = kEntries[i].key;
    *hint = i + 1;
    return kEntries[i].get(target);
  }
};

template <typename T>
struct TypeOps;

template <Record T>
struct TypeOps<T> {
  static std::string GoType() { return QualifiedName(RecordOps<T>::kTable.name); }
  static constexpr Ops kOps{&GoType, false, &NullKeep, nullptr, nullptr, &RecordOps<T>::Member,
                            nullptr, nullptr};
};

template <typename X>
struct TypeOps<std::optional<X>> {
  static std::string GoType() { return OpsOf<X>().goType(); }
  static void Null(void* t) { static_cast<std::optional<X>*>(t)->reset(); }
  static Sink Unwrap(void* t) {
    auto* o = static_cast<std::optional<X>*>(t);
    if (!o->has_value()) o->emplace();
    return MakeSink(&**o);
  }
  static constexpr Ops kOps{&GoType, false, &Null, &Unwrap, nullptr, nullptr, nullptr, nullptr};
};

template <typename X, typename A>
struct TypeOps<std::vector<X, A>> {
  using V = std::vector<X, A>;
  static std::string GoType() { return "[]" + OpsOf<X>().goType(); }
  static void Null(void* t) { static_cast<V*>(t)->clear(); }
  static Sink Element(void* t, size_t index) {
    auto* v = static_cast<V*>(t);
    // Like Go, decode into an existing element when there is one.
    if (index >= v->size()) v->emplace_back();
    return MakeSink(&(*v)[index]);
  }
  static void End(void* t, size_t count) { static_cast<V*>(t)->resize(count); }
  static void Reserve(void* t, size_t count) { static_cast<V*>(t)->reserve(count); }
  static constexpr Ops kOps{&GoType, false, &Null, nullptr, nullptr, nullptr, &Element, &End, &Reserve};
};

template <typename X, typename C, typename A>
struct TypeOps<std::map<std::string, X, C, A>> {
  using M = std::map<std::string, X, C, A>;
  static std::string GoType() { return "map[string]" + OpsOf<X>().goType(); }
  static void Null(void* t) { static_cast<M*>(t)->clear(); }
  static Sink Member(void* t, std::string_view key, std::string_view*, std::string_view*, size_t*) {
    // Every value is decoded into a fresh element, replacing an earlier one.
    X& slot = (*static_cast<M*>(t))[std::string(key)];
    slot = X{};
    return MakeSink(&slot);
  }
  static constexpr Ops kOps{&GoType, false, &Null, nullptr, nullptr, &Member, nullptr, nullptr};
};

#define TYPES_JSON_SCALAR_OPS(T, NAME, NUMERIC, FN)                                              \
  template <>                                                                                     \
  struct TypeOps<T> {                                                                             \
    static std::string GoType() { return NAME; }                                                  \
    static constexpr Ops kOps{&GoType, NUMERIC, &NullKeep, nullptr, FN, nullptr, nullptr, nullptr}; \
  };
TYPES_JSON_SCALAR_OPS(bool, "bool", false, &ScalarBool)
TYPES_JSON_SCALAR_OPS(int32_t, "int32", true, &ScalarInt<int32_t>)
TYPES_JSON_SCALAR_OPS(int64_t, "int64", true, &ScalarInt<int64_t>)
TYPES_JSON_SCALAR_OPS(uint64_t, "uint64", true, &ScalarUint64)
TYPES_JSON_SCALAR_OPS(float, "float32", true, &ScalarFloat)
TYPES_JSON_SCALAR_OPS(double, "float64", true, &ScalarDouble)
TYPES_JSON_SCALAR_OPS(std::string, "string", false, &ScalarString)
TYPES_JSON_SCALAR_OPS(RawJson, "json.RawMessage", false, nullptr)
#undef TYPES_JSON_SCALAR_OPS

template <typename T>
const Ops& OpsOf() {
  return TypeOps<T>::kOps;
}

// ---- encoding ----

void AppendQuoted(std::string& out, std::string_view text);
// The most bytes WriteQuoted writes for a text of `size` bytes: every byte a
// six-character escape, and the quotes.
constexpr size_t QuotedRoom(size_t size) { return 6 * size + 2; }
// Writes what AppendQuoted appends at `p` and returns the end.
// REQUIRES: room for QuotedRoom(text.size()) bytes at `p`.
char* WriteQuoted(char* p, std::string_view text);
// The escape of a printable ASCII byte that a JSON string escapes (" and \,
// and < > & as Go writes them) at `p`, and the position after it; nullptr
// for any other byte. REQUIRES: room for six bytes at `p`. A function
// object, so that the block-wise copies it is handed to inline it.
struct AsciiEscape {
  char* operator()(char* p, unsigned char c) const {
    if (c == '"' || c == '\\') {
      p[0] = '\\';
      p[1] = static_cast<char>(c);
      return p + 2;
    }
    const char* escape;
    switch (c) {
      case '<': escape = "\\u003c"; break;
      case '>': escape = "\\u003e"; break;
      case '&': escape = "\\u0026"; break;
      default: return nullptr;
    }
    std::memcpy(p, escape, 6);
    return p + 6;
  }
};
inline constexpr AsciiEscape WriteAsciiEscape{};
// The most bytes WriteFloat writes.
inline constexpr size_t kFloatRoom = 32;
// Writes a float with `bits` 32 or 64 in Go's form at `p` and returns the
// end; nullptr for NaN and infinities, with the message in `*error` (when
// non-null). REQUIRES: room for kFloatRoom bytes at `p`.
char* WriteFloat(char* p, double value, int bits, std::string* error);

// Where the encoder writes: through a pointer into the characters of a
// string whose size runs ahead of what is written, so that each value costs
// one room check instead of a string append per piece. The string grows by
// at least kWriterStep bytes at a time (its capacity as the library grows
// it), so that little is filled in only to be overwritten. Finish cuts the
// string to what was written.
// REQUIRES: the string is not used otherwise until Finish.
class Writer {
 public:
  // Room is added in steps as large as what is written, from kFirstStep up
  // to kWriterStep: a short text takes little, a long one grows a kilobyte
  // at a time (each step is zero-filled before it is written over).
  static constexpr size_t kFirstStep = 32;
  static constexpr size_t kWriterStep = 1024;

  // Writes after the present content of `out`.
  explicit Writer(std::string& out) : out_(out), p_(out.data() + out.size()), end_(p_) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Where to write up to `n` bytes; Commit the end of what was written.
  [[gnu::always_inline]] char* Room(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) Grow(n);
    return p_;
  }
  void Commit(char* end) { p_ = end; }
  [[gnu::always_inline]] void Put(std::string_view text) {
    char* p = Room(text.size());
    std::memcpy(p, text.data(), text.size());
    p_ = p + text.size();
  }
  [[gnu::always_inline]] void Put(char c) {
    *Room(1) = c;
    ++p_;
  }
  void Finish() { out_.resize(static_cast<size_t>(p_ - out_.data())); }

 private:
  void Grow(size_t n);

  std::string& out_;
  char* p_;
  char* end_;
};

struct EncodeState {
  std::string* error = nullptr;
  bool failed = false;
};

// Values written with one room check: scalars, texts and optional ones.
template <typename T>
inline constexpr bool kFlat = std::is_arithmetic_v<T> || std::is_same_v<T, std::string>;
template <typename X>
inline constexpr bool kFlat<std::optional<X>> = kFlat<X>;

// The most bytes WriteFlat writes for `value`.
template <typename T>
size_t FlatRoom(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return QuotedRoom(value.size());
  } else if constexpr (IsOptional<T>::value) {
    return value.has_value() ? FlatRoom(*value) : 4;
  } else if constexpr (std::is_floating_point_v<T>) {
    return kFloatRoom;
  } else {
    return 24;  // bool, and integers up to 20 characters
  }
}

// Writes a flat value at `p` and returns the end.
// REQUIRES: room for FlatRoom(value) bytes at `p`.
template <typename T>
char* WriteFlat(char* p, const T& value, EncodeState& state) {
  if constexpr (std::is_same_v<T, bool>) {
    if (value) {
      std::memcpy(p, "true", 4);
      return p + 4;
    }
    std::memcpy(p, "false", 5);
    return p + 5;
  } else if constexpr (std::is_floating_point_v<T>) {
    char* end = WriteFloat(p, value, std::is_same_v<T, float> ? 32 : 64, state.failed ? nullptr : state.error);
    if (end != nullptr) return end;
    state.failed = true;
    std::memcpy(p, "null", 4);
    return p + 4;
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_chars(p, p + 24, value).ptr;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (value.empty()) {
      p[0] = '"';
      p[1] = '"';
      return p + 2;
    }
    return WriteQuoted(p, value);
  } else {
    static_assert(IsOptional<T>::value);
    if (!value.has_value()) {
      std::memcpy(p, "null", 4);
      return p + 4;
    }
    return WriteFlat(p, *value, state);
  }
}

template <typename T>
void EncodeValue(const T& value, Writer& out, EncodeState& state);

template <typename C>
void EncodeContainer(const C& container, Writer& out, EncodeState& state) {
  bool first = true;
  if constexpr (IsVector<C>::value) {
    out.Put('[');
    for (const auto& e : container) {
      if (!first) out.Put(',');
      first = false;
      EncodeValue(e, out, state);
    }
    out.Put(']');
  } else {
    out.Put('{');
    for (const auto& [k, e] : container) {
      char* p = out.Room(QuotedRoom(k.size()) + 2);
      if (!first) *p++ = ',';
      first = false;
      p = WriteQuoted(p, k);
      *p++ = ':';
      out.Commit(p);
      EncodeValue(e, out, state);
    }
    out.Put('}');
  }
}

// The text before each field's value, made at compile time: `{"key":` for
// the first field, `,"key":` for the others, all in one array.
template <typename T>
struct RecordKeys {
  static constexpr auto kTable = JsonFields(static_cast<const T*>(nullptr));
  static constexpr size_t kCount = std::tuple_size_v<decltype(kTable.fields)>;
  static constexpr size_t kSize = std::apply(
      [](const auto&... field) { return ((field.key.size() + 4) + ... + size_t{0}); }, kTable.fields);
  struct Text {
    std::array<char, kSize> chars{};
    std::array<size_t, kCount + 1> offsets{};
  };
  static constexpr Text kText = [] {
    Text t;
    size_t at = 0;
    size_t index = 0;
    std::apply(
        [&](const auto&... field) {
          ((t.offsets[index] = at, t.chars[at++] = index++ == 0 ? '{' : ',', t.chars[at++] = '"',
            [&] {
              for (char c : field.key) t.chars[at++] = c;
            }(),
            t.chars[at++] = '"', t.chars[at++] = ':'),
           ...);
        },
        kTable.fields);
    t.offsets[kCount] = at;
    return t;
  }();
  static constexpr std::string_view Prefix(size_t i) {
    return std::string_view(kText.chars.data() + kText.offsets[i], kText.offsets[i + 1] - kText.offsets[i]);
  }
};

template <typename T, size_t I>
void EncodeField(const T& value, Writer& out, EncodeState& state) {
  using Keys = RecordKeys<T>;
  static constexpr std::string_view kPrefix = Keys::Prefix(I);
  const auto& field = value.*(std::get<I>(Keys::kTable.fields).member);
  using F = std::remove_cvref_t<decltype(field)>;
  if constexpr (kFlat<F>) {
    char* p = out.Room(kPrefix.size() + FlatRoom(field));
    std::memcpy(p, kPrefix.data(), kPrefix.size());
    out.Commit(WriteFlat(p + kPrefix.size(), field, state));
  } else {
    out.Put(kPrefix);
    EncodeValue(field, out, state);
  }
}

template <typename T>
void EncodeRecord(const T& value, Writer& out, EncodeState& state) {
  using Keys = RecordKeys<T>;
  if constexpr (Keys::kCount == 0) {
    out.Put("{}");
  } else {
    [&]<size_t... I>(std::index_sequence<I...>) {
      (EncodeField<T, I>(value, out, state), ...);
    }(std::make_index_sequence<Keys::kCount>{});
    out.Put('}');
  }
}

template <typename T>
void EncodeValue(const T& value, Writer& out, EncodeState& state) {
  if constexpr (kFlat<T>) {
    char* p = out.Room(FlatRoom(value));
    out.Commit(WriteFlat(p, value, state));
  } else if constexpr (std::is_same_v<T, RawJson>) {
    out.Put(value.text);
  } else if constexpr (IsVariant<T>::value) {
    std::visit([&](const auto& alternative) { EncodeValue(alternative, out, state); }, value);
  } else if constexpr (IsOptional<T>::value) {
    if (!value.has_value()) {
      out.Put("null");
    } else if constexpr (IsVector<typename T::value_type>::value ||
                         IsMap<typename T::value_type>::value) {
      EncodeContainer(*value, out, state);  // engaged: written even when empty
    } else {
      EncodeValue(*value, out, state);
    }
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    if (value.empty()) {
      out.Put("null");  // an empty list or map is Go's nil one
    } else {
      EncodeContainer(value, out, state);
    }
  } else if constexpr (Record<T>) {
    EncodeRecord(value, out, state);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

void LogEncodeFailure(const std::string& error);

}  // namespace detail

template <typename T>
bool detail::DecodeGeneral(std::string_view text, T* out, std::string* error) {
  // Decode into a copy so that a syntax error leaves `*out` as it was.
  T work = *out;
  bool syntaxError = false;
  bool ok = DecodeSink(text, MakeSink(&work), &syntaxError, error);
  if (ok || !syntaxError) *out = std::move(work);
  return ok;
}

template <typename T>
bool Decode(std::string_view text, T* out, std::string* error) {
  // Most documents decode through the fast path, straight into `*out`. When
  // it gives up, `*out` is put back as it was and the general reader starts
  // again (and gives the error, if any).
  T saved = *out;
  if (detail::DecodeFast(text, out)) return true;
  *out = std::move(saved);
  return detail::DecodeGeneral(text, out, error);
}

template <typename T>
bool Encode(const T& value, std::string* out, std::string* error) {
  out->clear();
  detail::EncodeState state{error, false};
  detail::Writer writer(*out);
  detail::EncodeValue(value, writer, state);
  writer.Finish();
  if (state.failed) out->clear();
  return !state.failed;
}

template <typename T>
std::string Encode(const T& value) {
  std::string out;
  std::string error;
  if (!Encode(value, &out, &error)) detail::LogEncodeFailure(error);
  return out;
}

}  // namespace types::json

#include "types/json_fast.h"  // IWYU pragma: export
