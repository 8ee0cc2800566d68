#pragma once
// The header block that opens every connection: "Key: value" lines ended by a
// line feed, and an empty line. Reading stops at the first two consecutive
// line-feed bytes (so CR LF CR LF does not end the block), and gives up on a
// block longer than kMaxHeaderBlock bytes; parsing drops a
// carriage return before a line feed, splits each line at its first ": ",
// skips lines with an empty key or without the separator, and lets a later
// line replace an earlier one with the same key.
//
// Thread safety: pure functions; ReadHeaderBlock uses the caller's reader. A
// HeaderBlockScanner is used by one thread at a time.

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

// A header block read as it arrives, in pieces of any size, without keeping
// it: of each line it keeps no more than an "Auth-Token" line with the token
// takes. For every block it completes, its verdict is that of
// AuthTokenMatches(ParseHeaderBlock(block), token) on the block
// ReadHeaderBlock would read, and it gives up where ReadHeaderBlock does.
// (Within kMaxHeaderBlock bytes no line can reach kMaxHeaderLine.)
class HeaderBlockScanner {
 public:
  enum class Progress : int {
    kMore = 0,      // the block has not ended yet
    kComplete = 1,  // the block ended
    kTooLong = 2,   // no end within kMaxHeaderBlock bytes
  };

  // `token` must outlive the scanner.
  explicit HeaderBlockScanner(std::string_view token);

  // Takes the next bytes of the connection. On kComplete `*used` is the
  // number of them that belong to the block (its two line feeds included);
  // the rest already belongs to what follows it. Once kComplete or kTooLong
  // has been returned, Feed must not be called again.
  [[nodiscard]] Progress Feed(std::string_view bytes, size_t* used);

  // After kComplete: true when the block's last "Auth-Token" line carries
  // the token (compared in constant time; an empty token never matches).
  [[nodiscard]] bool TokenMatches() const { return matches_; }

 private:
  // Takes the line that a line feed has just ended.
  void EndLine();

  std::string_view token_;
  size_t keep_;             // bytes of a line worth keeping: key, separator, token
  size_t total_ = 0;        // bytes of the block so far
  size_t lineLength_ = 0;   // bytes of the current line so far, line feed excluded
  std::string line_;        // the first keep_ of them
  char lastByte_ = 0;       // the byte before this one
  bool matches_ = false;
};

}  // namespace rilko
