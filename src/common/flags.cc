/*
 * Implements FlagSet: typed flags registered by String, Int and Bool, a parser for argument lists,
 * and Go-style usage text. Each definition writes the default into the caller's variable at once
 * and stores a heap-allocated Flag, owned by the flags_ map and freed in the destructor. That Flag
 * holds the target pointer, the usage and the default's printed form. TryParse walks the arguments
 * and hands each value to Flag::Set, which parses ints through ParseInt and ParseUint and bools
 * through ParseBool; it also records set names and leftover arguments. Parse wraps it and turns
 * help and errors into output and an exit, while Quote renders values in error and usage text.
 */
#include "common/flags.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace common {
namespace {

// The quoted form of `text` as Go's %q writes it: printable ASCII and valid
// UTF-8 stay, control bytes and bytes of invalid UTF-8 are escaped.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // ASCII bytes get the usual escapes by name; other control bytes and DEL become \xNN, and
    // everything else is kept as is.
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Length of a well-formed UTF-8 sequence starting here, or 0.
    size_t len = 0;
    uint32_t cp = 0;
    // The lead byte gives the sequence length and its payload bits. Continuation bytes (10xxxxxx)
    // and 0xF8 to 0xFF as leads leave len at 0 and get escaped.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    bool ok = len > 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = cp << 6 | (cc & 0x3F);
    }
    if (ok) {
      // Rejects overlong forms by the smallest code point each length may carry: C0 80 decodes to
      // 0, but a 2-byte form needs at least 0x80. It also rejects values above U+10FFFF and UTF-16
      // surrogates.
      static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    // Only the lead byte is escaped and the scan resumes at the next byte, so each byte of a
    // broken sequence is judged on its own.
    if (!ok) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    out.append(text, i, len);
    i += len;
  }
  out += '"';
  return out;
}

// A kRange result still comes with a clamped value, since ParseUint and ParseInt write the bound
// before returning it.
enum class NumError { kNone, kSyntax, kRange };

// Go's underscore rule for base-prefixed literals: each "_" sits between
// digits (or right after the base prefix).
bool UnderscoreOk(std::string_view s) {
  // saw holds the class of the last character: '^' at the start, '0' after a digit or base prefix,
  // '_' after an underscore, '!' after anything else. So "1_000" passes, while "_1", "1__0" and
  // "1_" fail. "0x_ff" passes because the prefix counts as a digit.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned parse with automatic base (0x, 0o, 0b, leading 0), as Go's
// ParseUint with base 0 and 64 bits.
NumError ParseUint(std::string_view s0, uint64_t* value) {
  *value = 0;
  if (s0.empty()) return NumError::kSyntax;
  std::string_view s = s0;
  unsigned base = 10;
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  // A leading 0 picks the base: 0b, 0o or 0x when at least one character follows the prefix,
  // otherwise octal with just the 0 dropped. So "0" alone parses to 0 and "017" to 15, while "0x"
  // alone is read as octal and fails on the 'x'.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') { base = 2; s.remove_prefix(2); }
    else if (s.size() >= 3 && lower(s[1]) == 'o') { base = 8; s.remove_prefix(2); }
    else if (s.size() >= 3 && lower(s[1]) == 'x') { base = 16; s.remove_prefix(2); }
    else { base = 8; s.remove_prefix(1); }
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // cutoff is the smallest n whose product with base overflows, so n >= cutoff catches overflow
  // before multiplying, and the n1 < n test catches the wrap when the digit is added. For 2^64 in
  // decimal, the last step passes the cutoff, but 18446744073709551610 + 6 wraps.
  const uint64_t cutoff = max / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    // Underscores are skipped here and judged afterwards on the whole text by UnderscoreOk.
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return NumError::kSyntax;
    }
    if (d >= base) return NumError::kSyntax;
    if (n >= cutoff) {
      *value = max;
      return NumError::kRange;
    }
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) {
      *value = max;
      return NumError::kRange;
    }
    n = n1;
  }
  if (underscores && !UnderscoreOk(s0)) return NumError::kSyntax;
  *value = n;
  return NumError::kNone;
}

// The sign is stripped here and the magnitude parsed unsigned. 2^63 is allowed only when negative,
// and the unsigned negation turns "-9223372036854775808" into the int64 minimum. Out-of-range
// values clamp to the minimum or maximum according to the sign.
NumError ParseInt(std::string_view s, int64_t* value) {
  *value = 0;
  if (s.empty()) return NumError::kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  NumError err = ParseUint(s, &un);
  if (err == NumError::kSyntax) return err;
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (err == NumError::kRange || (!neg && un >= kCutoff) || (neg && un > kCutoff)) {
    *value = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return NumError::kRange;
  }
  *value = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return NumError::kNone;
}

// Only the twelve exact spellings listed are accepted; anything else, such as "yes" or " true",
// fails and leaves value untouched.
bool ParseBool(const std::string& s, bool* value) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *value = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *value = false;
    return true;
  }
  return false;
}

}  // namespace

// Exactly one target pointer is set, the one matching kind; the others stay null.
struct FlagSet::Flag {
  enum class Kind { kString, kInt, kBool };
  Kind kind;
  std::string usage;
  std::string defaultText;  // the default as the value would print it
  std::string* stringTarget = nullptr;
  int64_t* intTarget = nullptr;
  bool* boolTarget = nullptr;

  // Stores `text`; on failure returns Go's reason ("parse error", ...).
  bool Set(const std::string& text, std::string* reason) {
    // The target is written even on failure. A rejected int leaves 0, or the clamped bound, such
    // as the int64 maximum for "9223372036854775808". A rejected bool leaves false.
    switch (kind) {
      case Kind::kString:
        *stringTarget = text;
        return true;
      case Kind::kInt: {
        int64_t v = 0;
        NumError err = ParseInt(text, &v);
        *intTarget = v;
        if (err == NumError::kNone) return true;
        *reason = err == NumError::kRange ? "value out of range" : "parse error";
        return false;
      }
      case Kind::kBool: {
        bool v = false;
        bool ok = ParseBool(text, &v);
        *boolTarget = v;
        if (!ok) *reason = "parse error";
        return ok;
      }
    }
    return false;
  }
};

FlagSet::FlagSet(std::string programName) : program_(std::move(programName)) {}

// flags_ owns each Flag allocated by the definers; copying is deleted so no two FlagSets delete
// the same pointers.
FlagSet::~FlagSet() {
  for (auto& [name, flag] : flags_) delete flag;
}

namespace {

[[noreturn]] void Redefined(const std::string& program, const std::string& name) {
  // Defining a flag twice is a programming error, as in Go.
  std::fprintf(stderr, "%s flag redefined: %s\n", program.c_str(), name.c_str());
  std::abort();
}

}  // namespace

// The target takes the default immediately, so it holds a value even if parsing never runs or
// fails before reaching this flag.
void FlagSet::String(const std::string& name, std::string* target, const std::string& defaultValue,
                     const std::string& usage) {
  if (flags_.count(name) != 0) Redefined(program_, name);
  auto* flag = new Flag{Flag::Kind::kString, usage, defaultValue};
  flag->stringTarget = target;
  *target = defaultValue;
  flags_[name] = flag;
}

void FlagSet::Int(const std::string& name, int64_t* target, int64_t defaultValue,
                  const std::string& usage) {
  if (flags_.count(name) != 0) Redefined(program_, name);
  // defaultText is the printed form that Usage compares against, such as "0" for an Int default of
  // 0.
  auto* flag = new Flag{Flag::Kind::kInt, usage, std::to_string(defaultValue)};
  flag->intTarget = target;
  *target = defaultValue;
  flags_[name] = flag;
}

void FlagSet::Bool(const std::string& name, bool* target, bool defaultValue, const std::string& usage) {
  if (flags_.count(name) != 0) Redefined(program_, name);
  auto* flag = new Flag{Flag::Kind::kBool, usage, defaultValue ? "true" : "false"};
  flag->boolTarget = target;
  *target = defaultValue;
  flags_[name] = flag;
}

FlagSet::Outcome FlagSet::TryParse(const std::vector<std::string>& args, std::string* message) {
  // Each call starts a fresh parse: set_ is cleared, while targets keep whatever earlier
  // definitions or parses stored.
  parsed_ = true;
  set_.clear();
  size_t i = 0;
  // fail captures i by reference, so rest_ starts wherever the scan stopped. For bad syntax that
  // is the offending argument; for later errors it is past the flag, and past its value if one was
  // taken.
  auto fail = [&](std::string text) {
    *message = std::move(text);
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return Outcome::kError;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first non-flag argument (a lone "-" too)
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // A third dash or a name starting with '=' is bad syntax, as in "---x" or "-=1".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // Splits "-name=value" at the first '='. The value may be empty, as in "-s=", and still counts
    // as given.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // -h and -help are special only when undefined; "-help=x" also lands here because the value
      // was split off.
      if (name == "help" || name == "h") {
        rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = *it->second;
    std::string reason;
    if (flag.kind == Flag::Kind::kBool) {
      // A bool flag never takes the next argument as its value.
      if (!flag.Set(hasValue ? value : "true", &reason)) {
        return fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, reason));
      }
      // For example, "-v false file" sets v to true and leaves "false" as the first non-flag
      // argument, which ends flag parsing.
      set_.insert(name);
      continue;
    }
    // A non-bool flag takes the next argument whole, even one that starts with '-', so "-o -v"
    // sets o to "-v".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    // Reached only when the flag is the last argument.
    if (!hasValue) return fail("flag needs an argument: -" + name);
    if (!flag.Set(value, &reason)) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, reason));
    }
    set_.insert(name);
  }
  // After "--" the index is already past it, so it is not among the remaining arguments.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

void FlagSet::Parse(const std::vector<std::string>& args) {
  std::string message;
  switch (TryParse(args, &message)) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp:
      std::fputs(Usage().c_str(), stderr);
      std::fflush(stderr);
      std::exit(0);
    case Outcome::kError:
      std::fputs((message + "\n" + Usage()).c_str(), stderr);
      std::fflush(stderr);
      std::exit(2);
  }
}

void FlagSet::Parse(int argc, char** argv) {
  std::vector<std::string> args;
  // argv[0] is skipped; messages use the program name given to the constructor.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Parse(args);
}

std::string FlagSet::Usage() const {
  // flags_ is a std::map, so flags appear sorted by name.
  std::string out = program_.empty() ? "Usage:\n" : "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the usage names the value; otherwise the type does.
    std::string usage = flag->usage;
    std::string word;
    bool quoted = false;
    // Only the first back-quoted pair counts, and its quotes are removed from the printed usage:
    // "read `file` now" prints "read file now" and shows "-name file". An unmatched back-quote
    // stays, and the type word is used.
    if (auto open = usage.find('`'); open != std::string::npos) {
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        word = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + word + usage.substr(close + 1);
        quoted = true;
      }
    }
    if (!quoted) {
      switch (flag->kind) {
        case Flag::Kind::kString: word = "string"; break;
        case Flag::Kind::kInt: word = "int"; break;
        case Flag::Kind::kBool: word = ""; break;
      }
    }
    // line is "  -" plus the name plus an optional word, so its size is 4 only for a one-letter
    // name with no word, such as "  -v".
    if (!word.empty()) line += " " + word;
    // One-letter bool flags keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each newline in the usage continues on a new, indented line.
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // The default is shown only when it differs from the type's zero value: a non-empty string
    // (quoted), an int other than 0, or a bool of true.
    switch (flag->kind) {
      case Flag::Kind::kString:
        if (!flag->defaultText.empty()) line += " (default " + Quote(flag->defaultText) + ")";
        break;
      case Flag::Kind::kInt:
        if (flag->defaultText != "0") line += " (default " + flag->defaultText + ")";
        break;
      case Flag::Kind::kBool:
        if (flag->defaultText != "false") line += " (default " + flag->defaultText + ")";
        break;
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace common
