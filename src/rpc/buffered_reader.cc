#include "rpc/buffered_reader.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace rilko {

bool BufferedReader::WaitReadable(std::string* error) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      deadlinePassed_ = true;
      *error = "read: i/o timeout";
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (rc > 0) return true;  // readable, closed or failed: the read tells which
    if (rc < 0 && errno != EINTR) {
      *error = std::string("poll: ") + std::strerror(errno);
      return false;
    }
  }
}

ReadStatus BufferedReader::Fill(std::string* error) {
  for (;;) {
    if (deadline_ && !WaitReadable(error)) return ReadStatus::kError;
    ssize_t got = ::read(fd_, buffer_, kSize);
    if (got > 0) {
      begin_ = 0;
      end_ = static_cast<size_t>(got);
      return ReadStatus::kOk;
    }
    if (got == 0) return ReadStatus::kEof;
    if (errno == EINTR) continue;
    *error = std::string("read: ") + std::strerror(errno);
    return ReadStatus::kError;
  }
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
        if (done == 0) return ReadStatus::kEof;
        *error = "unexpected EOF";
        return ReadStatus::kError;
      }
      if (status != ReadStatus::kOk) return status;
    }
    size_t take = std::min(size - done, end_ - begin_);
    std::memcpy(dst + done, buffer_ + begin_, take);
    begin_ += take;
    done += take;
  }
  return ReadStatus::kOk;
}

}  // namespace rilko
