#include "types/json.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <exception>

#include "common/applog.h"

namespace types::json {
namespace detail {
namespace {

// Go's decoder refuses documents nested deeper than this.
constexpr size_t kMaxDepth = 10000;

// Length of the valid UTF-8 sequence starting at `i` (whose first byte is
// 0x80 or above), or 0 when the byte there starts no valid sequence. Same
// acceptance as Go's utf8.DecodeRune: no overlong forms, no surrogates,
// nothing above U+10FFFF.
size_t ValidUtf8Len(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned b0 = at(i);
  auto cont = [](unsigned b, unsigned lo = 0x80, unsigned hi = 0xBF) { return b >= lo && b <= hi; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(i + 1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(at(i + 1), lo, hi) && cont(at(i + 2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(at(i + 1), lo, hi) && cont(at(i + 2)) && cont(at(i + 3)) ? 4 : 0;
  }
  return 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `i`, or -1.
int EscapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Go's decoder turns bytes that are not UTF-8 and lone surrogate escapes into
// U+FFFD, while the parser below refuses both. Rewrites them in a copy;
// returns false (and leaves `*out` alone) when the text needs no change.
// Backslashes outside strings are syntax errors anyway, so every backslash
// can be taken as the start of an escape.
bool RepairText(std::string_view in, std::string* out) {
  static constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";
  static constexpr std::string_view kReplacementEscape = "\\ufffd";
  bool repairing = false;
  size_t copied = 0;  // in[0, copied) is already in *out
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    if (!repairing) {
      repairing = true;
      out->clear();
      out->reserve(in.size() + 16);
    }
    out->append(in.data() + copied, at - copied);
    out->append(with);
    copied = at + len;
  };
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      if (b != '\\') {
        ++i;
        continue;
      }
      int unit = EscapeAt(in, i);
      if (unit < 0) {
        i += 2;  // a two-character escape, or a syntax error the parser reports
        continue;
      }
      if (unit >= 0xD800 && unit < 0xDC00) {
        int low = EscapeAt(in, i + 6);
        if (low >= 0xDC00 && low < 0xE000) {
          i += 12;
          continue;
        }
        replace(i, 6, kReplacementEscape);
      } else if (unit >= 0xDC00 && unit < 0xE000) {
        replace(i, 6, kReplacementEscape);
      }
      i += 6;
      continue;
    }
    size_t len = ValidUtf8Len(in, i);
    if (len == 0) {
      replace(i, 1, kReplacementBytes);
      ++i;
    } else {
      i += len;
    }
  }
  if (repairing) out->append(in.data() + copied, n - copied);
  return repairing;
}

// A byte as Go's syntax errors show it: 'x', '\x01', or the Latin-1 letter.
std::string QuoteChar(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  if (c < 0x80) return std::string("'\\x") + kHex[c >> 4] + kHex[c & 15] + "'";
  if (c < 0xA0) return std::string("'\\u00") + kHex[c >> 4] + kHex[c & 15] + "'";
  return std::string("'") + static_cast<char>(0xC0 | (c >> 6)) + static_cast<char>(0x80 | (c & 0x3F)) + "'";
}

std::string IntText(int64_t v) {
  // Non-negative literals arrive as unsigned numbers, so a signed zero was
  // written "-0".
  if (v == 0) return "-0";
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string UintText(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Streams parser events into the sinks of the target value.
class SinkHandler {
 public:
  using json = nlohmann::json;

  SinkHandler(std::string_view text, Sink root) : text_(text), root_(root) {}

  bool null() {
    Sink s = Next();
    if (s.target != nullptr) s.ops->null(s.target);
    return true;
  }
  bool boolean(bool v) {
    Scalar sc(Kind::kBool);
    sc.boolean = v;
    return Value(sc, "bool");
  }
  bool number_integer(json::number_integer_t v) {
    Scalar sc(Kind::kInt);
    sc.integer = v;
    return Value(sc, {});
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Scalar sc(Kind::kUint);
    sc.unsignedInteger = v;
    return Value(sc, {});
  }
  bool number_float(json::number_float_t v, const json::string_t& literal) {
    Scalar sc(Kind::kFloat);
    sc.floating = v;
    sc.literal = literal;
    return Value(sc, {});
  }
  bool string(json::string_t& v) {
    Scalar sc(Kind::kString);
    sc.text = &v;
    return Value(sc, "string");
  }
  bool binary(json::binary_t&) { return true; }  // not produced by the text parser

  bool start_object(std::size_t) {
    if (frames_.size() >= kMaxDepth) return DepthExceeded();
    Sink s = Open("object", false);
    frames_.push_back(Frame{s, false, 0, Sink{}, {}, {}});
    return true;
  }
  bool key(json::string_t& k) {
    Frame& f = frames_.back();
    f.field = {};
    f.record = {};
    if (f.sink.target == nullptr) {
      f.next = Sink{};
    } else {
      f.next = f.sink.ops->member(f.sink.target, k, &f.field, &f.record);
    }
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (frames_.size() >= kMaxDepth) return DepthExceeded();
    Sink s = Open("array", true);
    frames_.push_back(Frame{s, true, 0, Sink{}, {}, {}});
    return true;
  }
  bool end_array() {
    Frame& f = frames_.back();
    if (f.sink.target != nullptr) f.sink.ops->endArray(f.sink.target, f.count);
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string& lastToken, const nlohmann::detail::exception&) {
    if (!syntaxError_) {
      syntaxError_ = true;
      // `position` counts the bytes read, the offending one included.
      size_t at = position == 0 ? 0 : position - 1;
      if (at >= text_.size() || lastToken.empty()) {
        error_ = "unexpected end of JSON input";
      } else if (rootSeen_ && frames_.empty()) {
        error_ = "invalid character " + QuoteChar(static_cast<unsigned char>(text_[at])) +
                 " after top-level value";
      } else {
        error_ = "invalid character " + QuoteChar(static_cast<unsigned char>(text_[at])) +
                 " at offset " + std::to_string(at);
      }
    }
    return false;
  }

  bool syntaxError() const { return syntaxError_; }
  bool failed() const { return syntaxError_ || typeError_; }
  const std::string& error() const { return error_; }
  void SetSyntaxError(std::string message) {
    syntaxError_ = true;
    error_ = std::move(message);
  }

 private:
  struct Frame {
    Sink sink;  // the container; target nullptr while skipping
    bool array;
    size_t count = 0;         // arrays: elements seen
    Sink next;                // objects: sink of the current key's value
    std::string_view field;   // records: table key of the current member
    std::string_view record;  // records: record name
  };

  // The sink of the value that starts now.
  Sink Next() {
    if (frames_.empty()) {
      rootSeen_ = true;
      return root_;
    }
    Frame& f = frames_.back();
    if (f.sink.target == nullptr) return Sink{};
    if (f.array) return f.sink.ops->element(f.sink.target, f.count++);
    return f.next;
  }

  static Sink Resolve(Sink s) {
    while (s.ops->unwrap != nullptr) s = s.ops->unwrap(s.target);
    return s;
  }

  Sink Open(std::string_view kind, bool array) {
    Sink s = Next();
    if (s.target == nullptr) return s;
    s = Resolve(s);
    bool fits = array ? s.ops->element != nullptr : s.ops->member != nullptr;
    if (!fits) {
      TypeError(std::string(kind), s.ops);
      return Sink{};
    }
    return s;
  }

  bool Value(const Scalar& sc, std::string_view kindName) {
    Sink s = Next();
    if (s.target == nullptr) return true;
    s = Resolve(s);
    if (s.ops->scalar == nullptr || !s.ops->scalar(s.target, sc)) {
      std::string what;
      if (!kindName.empty()) {
        what = kindName;
      } else if (!s.ops->numeric) {
        what = "number";
      } else if (sc.kind == Kind::kInt) {
        what = "number " + IntText(sc.integer);
      } else if (sc.kind == Kind::kUint) {
        what = "number " + UintText(sc.unsignedInteger);
      } else {
        what = "number " + std::string(sc.literal);
      }
      TypeError(what, s.ops);
    }
    return true;
  }

  void TypeError(const std::string& what, const Ops* ops) {
    if (typeError_) return;  // the first one is reported, as in Go
    typeError_ = true;
    std::string path;
    std::string_view record;
    for (const Frame& f : frames_) {
      if (f.array || f.sink.target == nullptr || f.field.empty()) continue;
      if (!path.empty()) path.push_back('.');
      path.append(f.field);
      record = f.record;
    }
    if (!record.empty()) {
      error_ = "json: cannot unmarshal " + what + " into Go struct field " + std::string(record) + "." +
               path + " of type " + ops->goType();
    } else {
      error_ = "json: cannot unmarshal " + what + " into Go value of type " + ops->goType();
    }
  }

  bool DepthExceeded() {
    SetSyntaxError("exceeded max depth");
    return false;
  }

  std::string_view text_;
  Sink root_;
  bool rootSeen_ = false;
  std::vector<Frame> frames_;
  bool syntaxError_ = false;
  bool typeError_ = false;
  std::string error_;
};

constexpr std::array<bool, 128> MakeSafeTable() {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}
constexpr std::array<bool, 128> kSafe = MakeSafeTable();

}  // namespace

bool DecodeSink(std::string_view text, Sink root, bool* syntaxError, std::string* error) {
  *syntaxError = false;
  SinkHandler handler(text, root);
  try {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
      // The parser would skip a byte-order mark; Go refuses it.
      handler.SetSyntaxError("invalid character " + QuoteChar(0xEF) + " looking for beginning of value");
    } else {
      std::string repaired;
      std::string_view input = RepairText(text, &repaired) ? std::string_view(repaired) : text;
      (void)nlohmann::json::sax_parse(input.data(), input.data() + input.size(), &handler,
                                      nlohmann::json::input_format_t::json, true, false);
    }
  } catch (const std::exception& e) {
    handler.SetSyntaxError(std::string("json: ") + e.what());
  }
  *syntaxError = handler.syntaxError();
  if (handler.failed() && error != nullptr) *error = handler.error();
  return !handler.failed();
}

bool ScalarUint64(void* target, const Scalar& v) {
  // Negative literals (including -0) arrive as signed integers: Go refuses them.
  if (v.kind != Kind::kUint) return false;
  *static_cast<uint64_t*>(target) = v.unsignedInteger;
  return true;
}

bool ScalarFloat(void* target, const Scalar& v) {
  float f;
  if (v.kind == Kind::kInt) {
    f = v.integer == 0 ? -0.0f : static_cast<float>(v.integer);  // only "-0" gives a signed zero
  } else if (v.kind == Kind::kUint) {
    f = static_cast<float>(v.unsignedInteger);
  } else if (v.kind == Kind::kFloat) {
    auto r = std::from_chars(v.literal.data(), v.literal.data() + v.literal.size(), f);
    if (r.ec == std::errc::result_out_of_range) {
      // Too large fails; too small becomes zero or a subnormal, as in Go.
      if (!std::isfinite(v.floating) || std::fabs(v.floating) >= 1.0) return false;
      f = static_cast<float>(v.floating);
    } else if (r.ec != std::errc()) {
      return false;
    }
  } else {
    return false;
  }
  *static_cast<float*>(target) = f;
  return true;
}

bool ScalarDouble(void* target, const Scalar& v) {
  double d;
  if (v.kind == Kind::kInt) {
    d = v.integer == 0 ? -0.0 : static_cast<double>(v.integer);
  } else if (v.kind == Kind::kUint) {
    d = static_cast<double>(v.unsignedInteger);
  } else if (v.kind == Kind::kFloat) {
    if (!std::isfinite(v.floating)) return false;
    d = v.floating;
  } else {
    return false;
  }
  *static_cast<double*>(target) = d;
  return true;
}

bool ScalarBool(void* target, const Scalar& v) {
  if (v.kind != Kind::kBool) return false;
  *static_cast<bool*>(target) = v.boolean;
  return true;
}

bool ScalarString(void* target, const Scalar& v) {
  if (v.kind != Kind::kString) return false;
  *static_cast<std::string*>(target) = std::move(*v.text);
  return true;
}

std::string QualifiedName(std::string_view recordName) { return "types." + std::string(recordName); }

bool EqualFoldKey(std::string_view tableKey, std::string_view inputKey) {
  // ASCII letters match either case; the Kelvin sign (U+212A) also matches k
  // and the long s (U+017F) also matches s; every other byte must be equal.
  size_t j = 0;
  for (char sc : tableKey) {
    if (j >= inputKey.size()) return false;
    unsigned char s = static_cast<unsigned char>(sc);
    unsigned char t = static_cast<unsigned char>(inputKey[j]);
    if (t < 0x80) {
      if (s != t) {
        unsigned char su = s & 0xDF;
        if (su < 'A' || su > 'Z' || su != (t & 0xDF)) return false;
      }
      ++j;
      continue;
    }
    unsigned char lower = s | 0x20;
    if (lower == 'k' && inputKey.substr(j, 3) == "\xE2\x84\xAA") {
      j += 3;
    } else if (lower == 's' && inputKey.substr(j, 2) == "\xC5\xBF") {
      j += 2;
    } else {
      return false;
    }
  }
  return j == inputKey.size();
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  const size_t n = s.size();
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kSafe[b]) {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '\\':
        case '"':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:  // other controls and the HTML characters < > &
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
      }
      start = ++i;
      continue;
    }
    size_t len = ValidUtf8Len(s, i);
    if (len == 0) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (len == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      start = i += 3;
      continue;
    }
    i += len;
  }
  flush();
  out.push_back('"');
}

bool AppendFloat(std::string& out, double value, int bits, std::string* error) {
  if (!std::isfinite(value)) {
    if (error != nullptr) {
      *error = std::string("json: unsupported value: ") +
               (std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf"));
    }
    return false;
  }
  // The shortest digits that read back to the same value, in Go's layout:
  // 'e' form below 1e-6 and from 1e21, plain decimals in between.
  char buf[64];
  std::to_chars_result r;
  bool exponent = false;
  if (bits == 32) {
    float f = static_cast<float>(value);
    float fa = std::fabs(f);
    exponent = fa != 0 && (fa < 1e-6f || fa >= 1e21f);
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  } else {
    double a = std::fabs(value);
    exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  }
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // [-]d[.ddd]e(+|-)XX
  size_t e = sci.find('e');
  if (exponent) {
    out.append(sci.substr(0, e + 2));
    std::string_view digits = sci.substr(e + 2);
    if (digits.size() == 2 && digits[0] == '0' && sci[e + 1] == '-') digits.remove_prefix(1);  // e-07 -> e-7
    out.append(digits);
    return true;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  std::string_view mantissa = sci.substr(0, e);
  if (!mantissa.empty() && mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  if (digits == "0") {
    out.push_back('0');
  } else if (exp10 < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out.append(digits);
  } else if (static_cast<size_t>(exp10) + 1 >= digits.size()) {
    out.append(digits);
    out.append(static_cast<size_t>(exp10) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp10) + 1);
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp10) + 1);
  }
  return true;
}

void LogEncodeFailure(const std::string& error) { applog::Error("json marshal fail, err:{}", error); }

}  // namespace detail

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  detail::AppendQuoted(out, text);
  return out;
}

bool HasQuotedKey(std::string_view text, std::string_view key) {
  std::string needle;
  needle.reserve(key.size() + 2);
  needle.push_back('"');
  needle.append(key);
  needle.push_back('"');
  return text.find(needle) != std::string_view::npos;
}

}  // namespace types::json
