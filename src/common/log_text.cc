#include "common/log_text.h"

#include <algorithm>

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
  const bool control = std::any_of(text.begin(), text.end(), IsControl);
  const bool address = text.find(kSchemeMark) != std::string_view::npos;
  if (!control && !address) return text;
  std::string hidden;
  if (address) {
    hidden = HideUrlCredentials(text);
    if (!control) {
      *storage = std::move(hidden);
      return *storage;
    }
    text = hidden;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  for (char ch : text) {
    if (!IsControl(ch)) {
      out.push_back(ch);
      continue;
    }
    out.push_back('\\');
    switch (ch) {
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default: {
        const auto c = static_cast<unsigned char>(ch);
        out.push_back('x');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  }
  *storage = std::move(out);
  return *storage;
}

}  // namespace common
