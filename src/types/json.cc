#include "types/json.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/applog.h"
#include "common/ascii_scan.h"
#include "common/utf8.h"
#include "types/json_lex.h"

namespace types::json {
namespace detail {
namespace {

// Go's decoder refuses documents nested deeper than this.
constexpr size_t kMaxDepth = 10000;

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

// A single-pass reader over the input bytes that drives the sinks directly.
// Error positions follow one rule: a token that does not lex fails at the
// byte that breaks it (the length of the text for a truncated one); a token
// that lexes but is not allowed where it stands fails at its last byte.
class Reader {
 public:
  Reader(std::string_view text, Sink root)
      : s_(text.data()), n_(text.size()), text_(text), root_(root), frames_(ThreadFrames()) {
    frames_.clear();
  }
  ~Reader() {
    // A deep document leaves a large stack behind; it is not kept.
    if (frames_.capacity() > kKeptFrames) std::vector<Frame>().swap(frames_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void Run();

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

  static bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  unsigned char At(size_t i) const { return static_cast<unsigned char>(s_[i]); }
  void SkipSpace() {
    while (i_ < n_ && IsSpace(At(i_))) ++i_;
  }

  // Lexers. On success `i_` is past the token; on failure `*err` is the
  // position of the failure and false is returned.
  bool LexLiteral(std::string_view word, size_t* err);
  // `i_` at the opening quote: LexText over the input, `buf` the scratch.
  bool LexString(std::string* buf, std::string_view* view, size_t* err) {
    return detail::LexText(s_, n_, &i_, buf, view, err);
  }
  // `i_` at the opening quote: only checks the text.
  bool SkipString(size_t* err) {
    std::string_view view;
    return detail::LexText(s_, n_, &i_, &text_buf_, &view, err);
  }
  bool LexPlainString(std::string_view* view) { return detail::LexPlainText(s_, n_, &i_, view); }
  bool LexNumber(Scalar* out, size_t* err) { return detail::LexNumber(s_, n_, &i_, out, err); }
  // Position of the failure for a token at `i_` that is not allowed there.
  size_t UnexpectedAt();

  void Fail(size_t at);
  Sink Next();
  static Sink Resolve(Sink s) {
    while (s.ops->unwrap != nullptr) s = s.ops->unwrap(s.target);
    return s;
  }
  Sink Open(Sink s, std::string_view kind, bool array);
  void Value(Sink s, const Scalar& sc, std::string_view kindName);
  void TypeError(const std::string& what, const Ops* ops);
  // Reads one value at `i_` (blanks skipped). Containers push a frame and
  // return; false after a syntax error.
  bool ReadValue();
  bool ReadKey(Frame& f);

  const char* s_;
  size_t n_;
  std::string_view text_;
  size_t i_ = 0;
  Sink root_;
  bool rootSeen_ = false;
  // The open containers. Each thread reuses one stack (a decode never starts
  // another), so that a decode allocates nothing for it.
  static constexpr size_t kKeptFrames = 64;
  static std::vector<Frame>& ThreadFrames() {
    thread_local std::vector<Frame> frames;
    return frames;
  }
  std::vector<Frame>& frames_;
  std::string text_buf_;
  std::string key_buf_;
  bool syntaxError_ = false;
  bool typeError_ = false;
  std::string error_;
  // Where the first element of a top-level list began (0: not yet seen).
  size_t firstElementAt_ = 0;
  bool reserved_ = false;
};




bool Reader::LexLiteral(std::string_view word, size_t* err) {
  for (size_t k = 1; k < word.size(); ++k) {
    if (i_ + k >= n_) {
      *err = n_;
      return false;
    }
    if (s_[i_ + k] != word[k]) {
      *err = i_ + k;
      return false;
    }
  }
  i_ += word.size();
  return true;
}

size_t Reader::UnexpectedAt() {
  if (i_ >= n_) return n_;
  size_t err = 0;
  switch (s_[i_]) {
    case 't':
      return LexLiteral("true", &err) ? i_ - 1 : err;
    case 'f':
      return LexLiteral("false", &err) ? i_ - 1 : err;
    case 'n':
      return LexLiteral("null", &err) ? i_ - 1 : err;
    case '"':
      return SkipString(&err) ? i_ - 1 : err;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Scalar sc(Kind::kFloat);
      size_t start = i_;
      if (!LexNumber(&sc, &err)) {
        // An overflowing number is a token all the same; it fails at its end.
        return i_ > start ? i_ - 1 : err;
      }
      return i_ - 1;
    }
    default:
      return i_;
  }
}

void Reader::Fail(size_t at) {
  if (at >= n_) {
    SetSyntaxError("unexpected end of JSON input");
  } else if (rootSeen_ && frames_.empty()) {
    SetSyntaxError("invalid character " + QuoteChar(At(at)) + " after top-level value");
  } else {
    SetSyntaxError("invalid character " + QuoteChar(At(at)) + " at offset " + std::to_string(at));
  }
}

Sink Reader::Next() {
  if (frames_.empty()) return root_;
  Frame& f = frames_.back();
  if (f.sink.target == nullptr) return Sink{};
  if (f.array) {
    if (frames_.size() == 1 && !reserved_) {
      // A top-level list (a Notify batch, say) gets room for as many
      // elements as the rest of the text holds at the size of the first one,
      // so that its elements are not moved again and again as it grows.
      if (f.count == 0) {
        firstElementAt_ = i_;
      } else if (f.count == 1 && f.sink.ops->reserve != nullptr) {
        reserved_ = true;
        f.sink.ops->reserve(f.sink.target, ListReserve(firstElementAt_, i_, n_));
      }
    }
    return f.sink.ops->element(f.sink.target, f.count++);
  }
  return f.next;
}

Sink Reader::Open(Sink s, std::string_view kind, bool array) {
  if (s.target == nullptr) return s;
  s = Resolve(s);
  bool fits = array ? s.ops->element != nullptr : s.ops->member != nullptr;
  if (!fits) {
    TypeError(std::string(kind), s.ops);
    return Sink{};
  }
  return s;
}

void Reader::Value(Sink s, const Scalar& sc, std::string_view kindName) {
  if (s.target == nullptr) return;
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
}

void Reader::TypeError(const std::string& what, const Ops* ops) {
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
    error_ = "json: cannot unmarshal " + what + " into Go struct field " + std::string(record) + "." + path +
             " of type " + ops->goType();
  } else {
    error_ = "json: cannot unmarshal " + what + " into Go value of type " + ops->goType();
  }
}

bool Reader::ReadValue() {
  SkipSpace();
  if (i_ >= n_) {
    Fail(n_);
    return false;
  }
  size_t err = 0;
  const char c = s_[i_];
  switch (c) {
    case '{':
    case '[': {
      if (frames_.size() >= kMaxDepth) {
        SetSyntaxError("exceeded max depth");
        return false;
      }
      const bool array = c == '[';
      ++i_;
      Sink s = Open(Next(), array ? "array" : "object", array);
      rootSeen_ = true;
      frames_.push_back(Frame{s, array, 0, Sink{}, {}, {}});
      return true;
    }
    case '"': {
      Sink s = Next();
      if (s.target != nullptr) s = Resolve(s);
      if (s.target != nullptr && s.ops->scalar == &ScalarString) {
        // The text is copied once, from the input (or from the buffer when
        // it held escapes), into the field.
        std::string_view view;
        if (!LexPlainString(&view) && !LexString(&text_buf_, &view, &err)) break;
        rootSeen_ = true;
        Scalar sc(Kind::kString);
        sc.text = view;
        // What Value would do for this sink: a text always fits a string.
        (void)ScalarString(s.target, sc);
        return true;
      }
      if (!SkipString(&err)) break;
      rootSeen_ = true;
      if (s.target != nullptr) TypeError("string", s.ops);
      return true;
    }
    case 't':
    case 'f': {
      const bool v = c == 't';
      if (!LexLiteral(v ? "true" : "false", &err)) break;
      rootSeen_ = true;
      Scalar sc(Kind::kBool);
      sc.boolean = v;
      Value(Next(), sc, "bool");
      return true;
    }
    case 'n': {
      if (!LexLiteral("null", &err)) break;
      rootSeen_ = true;
      Sink s = Next();
      if (s.target != nullptr) s.ops->null(s.target);
      return true;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Scalar sc(Kind::kInt);
      if (!LexNumber(&sc, &err)) break;
      rootSeen_ = true;
      Value(Next(), sc, {});
      return true;
    }
    default:
      err = i_;
      break;
  }
  Fail(err);
  return false;
}

bool Reader::ReadKey(Frame& f) {
  // `i_` at the opening quote.
  size_t err = 0;
  f.field = {};
  f.record = {};
  if (f.sink.target == nullptr) {
    if (!SkipString(&err)) {
      Fail(err);
      return false;
    }
    f.next = Sink{};
  } else {
    std::string_view key;
    if (!LexPlainString(&key) && !LexString(&key_buf_, &key, &err)) {
      Fail(err);
      return false;
    }
    f.next = f.sink.ops->member(f.sink.target, key, &f.field, &f.record, &f.hint);
  }
  SkipSpace();
  if (i_ >= n_ || s_[i_] != ':') {
    Fail(UnexpectedAt());
    return false;
  }
  ++i_;
  return true;
}

void Reader::Run() {
  if (n_ > 0 && At(0) == 0xEF) {
    // Not a whole byte-order mark (that is refused before): the byte after
    // the lead byte, or the third of a valid sequence EF BB xx, is reported.
    Fail(common::ValidUtf8Len(text_, 0) == 3 && At(1) == 0xBB ? 2 : 1);
    return;
  }
  if (!ReadValue()) return;
  bool opened = !frames_.empty();  // a container was opened and nothing read in it yet
  for (;;) {
    if (frames_.empty()) {
      SkipSpace();
      if (i_ < n_) Fail(UnexpectedAt());
      return;
    }
    Frame& f = frames_.back();
    SkipSpace();
    if (i_ < n_ && s_[i_] == (f.array ? ']' : '}')) {
      ++i_;
      if (f.array && f.sink.target != nullptr) f.sink.ops->endArray(f.sink.target, f.count);
      frames_.pop_back();
      opened = false;
      continue;
    }
    if (!opened) {
      if (i_ >= n_ || s_[i_] != ',') {
        Fail(UnexpectedAt());
        return;
      }
      ++i_;
      SkipSpace();
    }
    if (!f.array) {
      if (i_ >= n_ || s_[i_] != '"') {
        Fail(UnexpectedAt());
        return;
      }
      if (!ReadKey(f)) return;
    }
    const size_t depth = frames_.size();
    if (!ReadValue()) return;  // `f` may dangle from here on
    opened = frames_.size() > depth;
  }
}



}  // namespace

bool DecodeSink(std::string_view text, Sink root, bool* syntaxError, std::string* error) {
  *syntaxError = false;
  Reader reader(text, root);
  try {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
      // Go refuses a byte-order mark.
      reader.SetSyntaxError("invalid character " + QuoteChar(0xEF) + " looking for beginning of value");
    } else {
      reader.Run();
    }
  } catch (const std::exception& e) {
    reader.SetSyntaxError(std::string("json: ") + e.what());
  }
  *syntaxError = reader.syntaxError();
  if (reader.failed() && error != nullptr) *error = reader.error();
  return !reader.failed();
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
  AssignText(static_cast<std::string*>(target), v.text);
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

char* WriteQuoted(char* p, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t n = s.size();
  auto put = [&p](const char* text, size_t length) {
    std::memcpy(p, text, length);
    p += length;
  };
  *p++ = '"';
  size_t i = 0;
  // The room left is at least 6 * (n - i) + 1 bytes: enough for the
  // block-wise copies of the rest.
  for (;;) {
    // Blocks of sixteen, copied whole, with the quotes, backslashes and HTML
    // characters in them (JSON held in a text is full of them) escaped in
    // place; any other stop, or the end of the text near, is left to the
    // steps below.
    common::CopyEscapedBlocks<0x7F, '"', '\\', '<', '>', '&'>(s.data(), n, &i, &p, WriteAsciiEscape);
    const size_t run = common::CopyPlainAscii<0x7F, '"', '\\', '<', '>', '&'>(s.data() + i, n - i, p);
    i += run;
    p += run;
    if (i == n) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (char* next = WriteAsciiEscape(p, b)) {
      p = next;
      ++i;
    } else if (b < 0x80) {
      switch (b) {
        case '\n': put("\\n", 2); break;
        case '\r': put("\\r", 2); break;
        case '\t': put("\\t", 2); break;
        default:  // the other controls
          put("\\u00", 4);
          p[0] = kHex[b >> 4];
          p[1] = kHex[b & 15];
          p += 2;
      }
      ++i;
    } else {
      const size_t len = common::ValidUtf8Len(s, i);
      if (len == 0) {
        put("\\ufffd", 6);
        ++i;
      } else if (len == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        put(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
        i += 3;
      } else {
        put(s.data() + i, len);
        i += len;
      }
    }
  }
  *p++ = '"';
  return p;
}

void AppendQuoted(std::string& out, std::string_view s) {
  // Room for the worst case, written through a pointer, then cut to the
  // length used.
  const size_t at = out.size();
  out.resize(at + QuotedRoom(s.size()));
  char* end = WriteQuoted(out.data() + at, s);
  out.resize(static_cast<size_t>(end - out.data()));
}

char* WriteFloat(char* p, double value, int bits, std::string* error) {
  if (!std::isfinite(value)) {
    if (error != nullptr) {
      *error = std::string("json: unsupported value: ") +
               (std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf"));
    }
    return nullptr;
  }
  auto put = [&p](std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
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
    put(sci.substr(0, e + 2));
    std::string_view digits = sci.substr(e + 2);
    if (digits.size() == 2 && digits[0] == '0' && sci[e + 1] == '-') digits.remove_prefix(1);  // e-07 -> e-7
    put(digits);
    return p;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  std::string_view mantissa = sci.substr(0, e);
  if (!mantissa.empty() && mantissa[0] == '-') {
    *p++ = '-';
    mantissa.remove_prefix(1);
  }
  // Between 1e-6 and 1e21 the exponent lies in -7..20 and there are at most
  // 17 digits: 25 characters at most with the sign.
  char digitBuf[32];
  size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digitBuf[count++] = c;
  }
  const std::string_view digits(digitBuf, count);
  if (digits == "0") {
    *p++ = '0';
  } else if (exp10 < 0) {
    put("0.");
    std::memset(p, '0', static_cast<size_t>(-exp10 - 1));
    p += -exp10 - 1;
    put(digits);
  } else if (static_cast<size_t>(exp10) + 1 >= digits.size()) {
    put(digits);
    const size_t zeros = static_cast<size_t>(exp10) + 1 - digits.size();
    std::memset(p, '0', zeros);
    p += zeros;
  } else {
    put(digits.substr(0, static_cast<size_t>(exp10) + 1));
    *p++ = '.';
    put(digits.substr(static_cast<size_t>(exp10) + 1));
  }
  return p;
}

void Writer::Grow(size_t n) {
  const size_t used = static_cast<size_t>(p_ - out_.data());
  const size_t step = std::clamp(used, kFirstStep, kWriterStep);
  out_.resize(used + (n > step ? n : step));
  p_ = out_.data() + used;
  end_ = out_.data() + out_.size();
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
