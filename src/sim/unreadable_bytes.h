#pragma once
// Bytes a receiver could not frame as any message of its protocol, gathered
// per connection into reports: how many, the first of them (escaped, so that
// a report line shows control bytes) and the protocol they look like, so that
// a transmitter speaking another protocol, or a wrong framing, is told at
// once instead of going unseen. A report is due once the line has been quiet
// for a second, or when many bytes have gathered, and when the connection
// ends.
//
// Thread safety: pure functions; an UnreadableBytes belongs to one connection
// and is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

// `bytes` as printable text: printable ASCII as it is, a backslash as "\\",
// line feed, carriage return and tab as "\n", "\r", "\t", every other byte
// as "\xNN" (upper-case hexadecimal).
std::string EscapeBytes(std::string_view bytes);

// The protocol `bytes` look like: "dc09" (a DC-09 frame head: CRC, length and
// a quoted token), "manitou" (XML markup), "surgard" (a Sur-Gard alarm or
// heartbeat line ended by DC4), or "" when none.
std::string_view LooksLike(std::string_view bytes);

class UnreadableBytes {
 public:
  // A quiet line reports what it gathered after this long.
  static constexpr int64_t kQuietMs = 1000;
  // So many gathered bytes are reported at once, quiet line or not.
  static constexpr size_t kReportBytes = 64 * 1024;
  // A report shows this many of the first bytes...
  static constexpr size_t kShownBytes = 64;
  // ...and judges what they look like from this many.
  static constexpr size_t kJudgedBytes = 512;

  struct Report {
    int64_t firstMs = 0;     // when the first of the bytes arrived (wall clock, ms)
    size_t bytes = 0;        // how many
    std::string first;       // the first kShownBytes of them, escaped
    std::string looksLike;   // see LooksLike; "" when none
  };

  // Gathers `bytes` that arrived at `arrivedMs` (wall clock).
  void Add(std::string_view bytes, int64_t arrivedMs);
  [[nodiscard]] bool Empty() const { return count_ == 0; }
  [[nodiscard]] size_t Count() const { return count_; }
  // True when kReportBytes or more have gathered.
  [[nodiscard]] bool Full() const { return count_ >= kReportBytes; }
  // What has gathered, and a fresh start. REQUIRES: !Empty().
  Report Take();

 private:
  int64_t firstMs_ = 0;
  size_t count_ = 0;
  std::string head_;  // the first kJudgedBytes
};

}  // namespace sim
