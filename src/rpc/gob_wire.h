#pragma once
// The primitive encodings of the gob stream (Go's encoding/gob): unsigned and
// signed integers, byte strings and message framing. GobReader walks the bytes
// of one message; the Put functions append to an output buffer.
//
// Thread safety: GobReader is a plain value; use one per thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rilko {

// Largest message accepted or produced; a longer count ends the stream.
inline constexpr uint64_t kGobMaxMessage = 64u << 20;

// An unsigned integer below 128 is one byte; otherwise one byte holding the
// negated byte count, then the value big-endian without leading zero bytes.
void GobPutUint(std::string& out, uint64_t value);
// Signed integers are folded into unsigned ones: bit 0 says "complement".
void GobPutInt(std::string& out, int64_t value);
void GobPutString(std::string& out, std::string_view text);
// Prefixes `body` with its length: one whole message of the stream.
void GobAppendMessage(std::string& out, std::string_view body);

// Reads primitives from one message. Every method returns false (and leaves the
// position undefined) when the data is short or malformed.
class GobReader {
 public:
  explicit GobReader(std::string_view data) : data_(data) {}

  [[nodiscard]] bool Uint(uint64_t* value);
  [[nodiscard]] bool Int(int64_t* value);
  // A length-prefixed byte string; the view points into the message.
  [[nodiscard]] bool Bytes(std::string_view* bytes);
  [[nodiscard]] bool Skip(size_t count);

  size_t Remaining() const { return data_.size() - pos_; }
  bool AtEnd() const { return pos_ == data_.size(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Decodes the leading unsigned count of `bytes`; `used` receives how many bytes
// it took. False when the bytes are too few or malformed.
[[nodiscard]] bool GobParseUint(std::string_view bytes, uint64_t* value, size_t* used);

}  // namespace rilko
