#pragma once
// The header block that opens every connection: "Key: value" lines ended by a
// line feed, and an empty line. Reading stops at the first two consecutive
// line-feed bytes (so CR LF CR LF does not end the block), and gives up on a
// block longer than kMaxHeaderBlock bytes; parsing drops a
// carriage return before a line feed, splits each line at its first ": ",
// skips lines with an empty key or without the separator, and lets a later
// line replace an earlier one with the same key.
//
// Thread safety: pure functions; ReadHeaderBlock uses the caller's reader.

#include <map>
#include <string>
#include <string_view>

#include "rpc/buffered_reader.h"

namespace rilko {

// A line longer than this (line feed included) ends the scan; later lines
// are ignored.
inline constexpr size_t kMaxHeaderLine = 64 * 1024;

// The most bytes a header block may take, its two closing line feeds
// included. The block is read before the peer is authenticated, so it is
// bounded: any peer that reaches the socket could otherwise make the plugin
// buffer without end.
inline constexpr size_t kMaxHeaderBlock = 64 * 1024;

// Reads byte by byte through `reader` up to and including the two line feeds;
// the bytes after them stay in the reader. On failure `error` is "EOF" when
// the peer closed first, "header block longer than 65536 bytes" when no end
// came within kMaxHeaderBlock bytes, or the read error.
[[nodiscard]] bool ReadHeaderBlock(BufferedReader& reader, std::string* block, std::string* error);

[[nodiscard]] std::map<std::string, std::string> ParseHeaderBlock(std::string_view block);

// True when the "Auth-Token" header (exact key) equals `token` in length and
// every byte; compared in constant time. An empty token never matches.
[[nodiscard]] bool AuthTokenMatches(const std::map<std::string, std::string>& headers, std::string_view token);

}  // namespace rilko
