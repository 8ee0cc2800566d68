#pragma once
// Which CMS may dial in to the server mode: an optional list of addresses in
// the plugin's working directory, beside its other local files. Without the
// file every peer is served, as the protocol has it; with it, only a peer
// whose address the file lists (a rogue "CMS" on the network could otherwise
// take the one connection and acknowledge every alarm that the real CMS never
// sees).
//
// The file holds one IPv4 address per line (the server listens on IPv4);
// blank lines and lines starting with '#' are skipped. It is read at every
// connection, so a change takes effect without a restart.
//
// Thread safety: pure functions, and AdmitCms reads the file; callable from
// any thread.

#include <string>
#include <string_view>
#include <vector>

namespace tavisk {

inline constexpr std::string_view kCmsAllowListFile = "./pluginconf/tavisk/cms-allow.txt";
// Files larger than this are no list of addresses.
inline constexpr size_t kMaxAllowListBytes = 64 * 1024;

struct AllowList {
  std::vector<std::string> addresses;  // as written, in order
  std::vector<std::string> bad;        // "line N: <text>" for lines that are no IPv4 address
};

// The addresses of an allow-list file's text.
[[nodiscard]] AllowList ParseAllowList(std::string_view text);

// The IPv4 address of a peer text ("10.0.0.5:50000", "[::ffff:10.0.0.5]:50000"
// or a bare address); "" when it holds none.
[[nodiscard]] std::string PeerIPv4(std::string_view peer);

// Whether `list` lets the peer `peer` in.
[[nodiscard]] bool Allows(const AllowList& list, std::string_view peer);

// The decision for a CMS connecting from `peer` under the file at `path`:
// true when the file does not exist or lists the peer's address. A refusal
// is logged with the peer and the file; a file that cannot be read refuses
// everyone (logged), as does one that lists no valid address.
[[nodiscard]] bool AdmitCms(std::string_view peer, const std::string& path = std::string(kCmsAllowListFile));

}  // namespace tavisk
