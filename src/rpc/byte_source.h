#pragma once
// A blocking source of bytes, read in exact amounts: the connection of a gob
// stream (BufferedReader) or an in-memory buffer (StringSource, for tests and
// fuzzing).
//
// Thread safety: one reader thread per source.

#include <cstddef>
#include <string>
#include <string_view>

namespace rilko {

enum class ReadStatus : int {
  kOk = 0,     // all bytes read
  kEof = 1,    // the stream ended before the first byte
  kError = 2,  // the stream ended part-way ("unexpected EOF") or the read failed
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads exactly `size` bytes into `dst`. On kError `error` holds the reason.
  [[nodiscard]] virtual ReadStatus ReadFull(char* dst, size_t size, std::string* error) = 0;
};

class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  ReadStatus ReadFull(char* dst, size_t size, std::string* error) override {
    if (size == 0) return ReadStatus::kOk;
    if (pos_ == data_.size()) return ReadStatus::kEof;
    if (data_.size() - pos_ < size) {
      pos_ = data_.size();
      *error = "unexpected EOF";
      return ReadStatus::kError;
    }
    data_.copy(dst, size, pos_);
    pos_ += size;
    return ReadStatus::kOk;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace rilko
