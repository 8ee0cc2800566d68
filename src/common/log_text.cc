#include "common/log_text.h"

#include "common/ascii_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace common {
namespace {

constexpr std::string_view kSchemeMark = "://";
constexpr std::string_view kHidden = "***";

// Where the authority part of an address ends: its path, query or fragment,
// or a character no address holds unescaped (white space, quotes, angle
// brackets, a backslash, a control byte).
bool EndsAuthority(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c <= 0x20 || c == 0x7F || ch == '/' || ch == '?' || ch == '#' || ch == '"' ||
         ch == '\'' || ch == '<' || ch == '>' || ch == '\\';
}

bool IsControl(char ch) { return static_cast<unsigned char>(ch) < 0x20; }

// Where the first control byte of `text` at or after `from` is, or npos.
// Printable ASCII is skipped sixteen bytes at a time; a byte from 0x80 stops
// the scan but is no control byte.
size_t FindControl(std::string_view text, size_t from) {
  while (from < text.size()) {
    from += PlainAsciiPrefix<0x7F>(text.data() + from, text.size() - from);
    if (from == text.size()) break;
    if (IsControl(text[from])) return from;
    ++from;
  }
  return std::string_view::npos;
}

// True when `text` holds what SafeLogLine changes: a byte below 0x20 or the
// mark "://" of an address. One pass, sixteen bytes at a time where the
// processor has SSE2: most records have neither and are written as they are.
bool NeedsChange(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i slash = _mm_set1_epi8('/');
  // A step looks at the sixteen bytes from `at` and the two after them.
  auto step = [&](size_t at) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 1));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 2));
    // Unsigned: max(v, 0x1F) == 0x1F only for the bytes 0x00 to 0x1F.
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v0, lastControl), lastControl);
    const __m128i mark = _mm_and_si128(_mm_cmpeq_epi8(v0, colon),
                                       _mm_and_si128(_mm_cmpeq_epi8(v1, slash), _mm_cmpeq_epi8(v2, slash)));
    return _mm_movemask_epi8(_mm_or_si128(control, mark)) != 0;
  };
  if (n >= 18) {
    for (; i + 18 <= n; i += 16) {
      if (step(i)) return true;
    }
    // The rest: one step ending two bytes before the end (it may overlap the
    // loop's last one), then the last two bytes, which start no mark, for
    // control bytes.
    if (step(n - 18)) return true;
    const unsigned char last = static_cast<unsigned char>(p[n - 1]);
    const unsigned char second = static_cast<unsigned char>(p[n - 2]);
    return last < 0x20 || second < 0x20;
  }
#endif
  for (; i < n; ++i) {
    if (IsControl(p[i])) return true;
    if (p[i] == ':' && n - i >= 3 && p[i + 1] == '/' && p[i + 2] == '/') return true;
  }
  return false;
}

}  // namespace

std::string HideUrlCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;  // start of what is not copied yet
  size_t mark = text.find(kSchemeMark);
  while (mark != std::string_view::npos) {
    const size_t authority = mark + kSchemeMark.size();
    size_t end = authority;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    // The last "@" of the authority ends its user information, so an "@"
    // inside an unescaped password is hidden too.
    const size_t at = text.substr(authority, end - authority).rfind('@');
    if (at != std::string_view::npos && at > 0) {
      const std::string_view userinfo = text.substr(authority, at);
      out.append(text.substr(from, authority - from));
      out.append(kHidden);
      if (userinfo.find(':') != std::string_view::npos) {
        out.push_back(':');
        out.append(kHidden);
      }
      from = authority + at;  // the "@" and the host follow as they are
    }
    mark = text.find(kSchemeMark, end);
  }
  out.append(text.substr(from));
  return out;
}

std::string_view SafeLogLine(std::string_view text, std::string* storage) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!NeedsChange(text)) return text;
  size_t control = FindControl(text, 0);
  const bool address = text.find(kSchemeMark) != std::string_view::npos;
  std::string hidden;
  if (address) {
    hidden = HideUrlCredentials(text);
    if (control == std::string_view::npos) {
      *storage = std::move(hidden);
      return *storage;
    }
    text = hidden;
    control = FindControl(text, 0);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Written into `*storage` itself, so that a caller that keeps it for the
  // next line reuses its room.
  std::string& out = *storage;
  out.clear();
  out.reserve(text.size() + 16);
  size_t from = 0;
  for (; control != std::string_view::npos; control = FindControl(text, from)) {
    out.append(text.substr(from, control - from));
    const char ch = text[control];
    from = control + 1;
    switch (ch) {
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const auto c = static_cast<unsigned char>(ch);
        const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace common
