// The codec's earlier decoder, kept as the oracle of the differential fuzz
// target: the text goes through a UTF-8 repair pass and then nlohmann's SAX
// parser, whose events drive the same sinks as the codec's own reader.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <exception>

#include "fuzz_json_oracle.h"

namespace fuzz_json_oracle {
namespace {

using types::json::detail::Kind;
using types::json::detail::Ops;
using types::json::detail::Scalar;
using types::json::detail::Sink;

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
    sc.text = v;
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
      f.next = f.sink.ops->member(f.sink.target, k, &f.field, &f.record, &f.hint);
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
    size_t hint = 0;          // records: where the next key is looked for first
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

}  // namespace

bool OracleDecodeSink(std::string_view text, Sink root, bool* syntaxError, std::string* error) {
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

}  // namespace fuzz_json_oracle
