/*
 * Decides whether a connecting CMS peer may be served by checking its IPv4 address against an
 * allow-list file. AdmitCms rereads the file on each call, ParseAllowList splits the text into
 * valid addresses and rejected lines, PeerIPv4 reduces the peer text to a bare dotted address, and
 * Allows compares that address against the list. A missing file admits every peer; a file that
 * cannot be read, or that does not list the peer, refuses it.
 */
#include "plugin/tavisk/cms_allow_list.h"

#include <filesystem>

#include "common/applog.h"
#include "common/small_file.h"

namespace tavisk {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Four decimal parts of 0..255 without leading zeros, dot-separated.
bool IsIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    size_t digits = 0;
    int value = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
      value = value * 10 + (s[digits] - '0');
      // A fourth digit fails at once, so value stays below 1000 and cannot overflow.
      if (++digits > 3) return false;
    }
    // Rejects an empty part ("1..2.3.4"), a value over 255, and a leading zero such as "01".
    if (digits == 0 || value > 255 || (digits > 1 && s[0] == '0')) return false;
    ++parts;
    s.remove_prefix(digits);
    if (s.empty()) return parts == 4;
    // A dot after the fourth part ("1.2.3.4.") fails here, as does any character other than a dot.
    if (s.front() != '.' || parts == 4) return false;
    s.remove_prefix(1);
  }
}

}  // namespace

AllowList ParseAllowList(std::string_view text) {
  AllowList list;
  int number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Line numbers count every line, blank and comment lines included.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    if (IsIPv4(line)) {
      list.addresses.emplace_back(line);
    } else {
      // A bad line is kept, cut to 80 characters, and parsing goes on with the next line.
      list.bad.push_back("line " + std::to_string(number) + ": " + std::string(line.substr(0, 80)));
    }
  }
  return list;
}

std::string PeerIPv4(std::string_view peer) {
  std::string_view host = peer;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    host = close == std::string_view::npos ? std::string_view() : host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);  // "a.b.c.d:port"
  }
  constexpr std::string_view kMapped = "::ffff:";
  if (host.size() > kMapped.size() && host.substr(0, kMapped.size()) == kMapped) host.remove_prefix(kMapped.size());
  return IsIPv4(host) ? std::string(host) : std::string();
}

bool Allows(const AllowList& list, std::string_view peer) {
  const std::string ip = PeerIPv4(peer);
  if (ip.empty()) return false;
  for (const std::string& allowed : list.addresses) {
    // Plain equality works because both sides passed IsIPv4, which rejects leading zeros.
    if (allowed == ip) return true;
  }
  return false;
}

bool AdmitCms(std::string_view peer, const std::string& path) {
  std::error_code ec;
  // Only a confirmed absence admits everyone; if the existence check itself reports an error, the
  // file is still read, and a failed read refuses.
  if (!std::filesystem::exists(path, ec) && !ec) return true;
  std::string text, error;
  if (!common::ReadSmallRegularFile(path, kMaxAllowListBytes, &text, &error)) {
    applog::Error("refuse remote con:{}, allow list {} unreadable: {}", peer, path, error);
    return false;
  }
  const AllowList list = ParseAllowList(text);
  for (const std::string& bad : list.bad) applog::Error("allow list {} {}: not an IPv4 address", path, bad);
  if (Allows(list, peer)) return true;
  applog::Error("refuse remote con:{}, not in allow list {}", peer, path);
  return false;
}

}  // namespace tavisk
