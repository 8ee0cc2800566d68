/*
 * Serves bytes from a fixed buffer and refills it with one receive call only when every buffered
 * byte has been consumed. ReadByte and ReadFull both take bytes from begin_ up to end_, so bytes
 * handed to the constructor are served before the socket is read. When a deadline is set, each
 * refill first polls the descriptor until it is readable or the deadline passes.
 */
#include "rpc/buffered_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/socket.h"

namespace rilko {

BufferedReader::BufferedReader(int fd, std::string_view ahead) : fd_(fd) {
  // Bytes of `ahead` past kSize are not kept; begin_ stays 0, so the first end_ bytes of the
  // buffer are the unread ones.
  end_ = std::min(ahead.size(), kSize);
  if (end_ > 0) std::memcpy(buffer_, ahead.data(), end_);
}

bool BufferedReader::WaitReadable(std::string* error) {
  for (;;) {
    // Rounding up keeps a remainder below one millisecond from counting as passed: with 0.4 ms
    // left, `left` is 1 and the poll waits 1 ms.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      deadlinePassed_ = true;
      *error = "read: i/o timeout";
      return false;
    }
    // Each poll waits at most 60000 ms, and a timeout (rc 0) loops to recompute what is left: with
    // 150 s left it waits 60 s, 60 s, then 30 s.
    int rc = platform::WaitReadable(fd_, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (rc > 0) return true;  // readable, closed or failed: the read tells which
    if (rc < 0) {
      *error = "poll: " + platform::SystemErrorText(platform::LastSocketError());
      return false;
    }
  }
}

ReadStatus BufferedReader::Fill(std::string* error) {
  if (deadline_ && !WaitReadable(error)) return ReadStatus::kError;
  std::string why;
  // Fill is only reached with begin_ == end_, so refilling from index 0 overwrites nothing unread.
  long got = platform::ReceiveSome(fd_, std::span<char>(buffer_, kSize), &why);
  if (got > 0) {
    begin_ = 0;
    end_ = static_cast<size_t>(got);
    return ReadStatus::kOk;
  }
  // A zero-byte receive is the peer's orderly close; only a negative result carries `why`.
  if (got == 0) return ReadStatus::kEof;
  *error = "read: " + why;
  return ReadStatus::kError;
}

ReadStatus BufferedReader::ReadByte(char* byte, std::string* error) {
  if (begin_ == end_) {
    ReadStatus status = Fill(error);
    if (status != ReadStatus::kOk) return status;
  }
  *byte = buffer_[begin_++];
  return ReadStatus::kOk;
}

ReadStatus BufferedReader::ReadFull(char* dst, size_t size, std::string* error) {
  size_t done = 0;
  while (done < size) {
    if (begin_ == end_) {
      ReadStatus status = Fill(error);
      if (status == ReadStatus::kEof) {
        // A close before any byte of this request is a clean end, but a close part-way through it
        // is an error.
        if (done == 0) return ReadStatus::kEof;
        *error = "unexpected EOF";
        return ReadStatus::kError;
      }
      if (status != ReadStatus::kOk) return status;
    }
    // Takes whatever is buffered, up to what is still missing: asked for 10000 bytes with 4096
    // buffered, it copies 4096, refills and goes on.
    size_t take = std::min(size - done, end_ - begin_);
    std::memcpy(dst + done, buffer_ + begin_, take);
    begin_ += take;
    done += take;
  }
  return ReadStatus::kOk;
}

}  // namespace rilko
