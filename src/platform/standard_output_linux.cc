/*
 * Writes bytes to standard output on Linux until all are written: one buffer through write, or a
 * list of parts through writev when it fits in sixteen slots, otherwise part by part. Calls
 * interrupted by a signal are retried; any other error or a zero-byte write gives false.
 */
#include "platform/standard_output.h"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>

namespace platform {

bool WriteStandardOutput(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    // A short write only advances done, and the loop asks again for the rest.
    if (wrote > 0) {
      done += static_cast<size_t>(wrote);
    } else if (wrote < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool WriteStandardOutputParts(std::span<const std::string_view> parts) {
  std::array<struct iovec, 16> vec{};
  if (parts.size() > vec.size()) {
    for (std::string_view part : parts) {
      if (!WriteStandardOutput(part)) return false;
    }
    return true;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    vec[i].iov_base = const_cast<char*>(parts[i].data());
    vec[i].iov_len = parts[i].size();
  }
  struct iovec* next = vec.data();
  int left = static_cast<int>(parts.size());
  while (left > 0) {
    ssize_t wrote = ::writev(STDOUT_FILENO, next, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    // Skips what was written, which may end inside a part.
    auto done = static_cast<size_t>(wrote);
    // Example: parts of 3 and 5 bytes and writev returns 4. The first slot is dropped, leaving
    // done at 1, and the second slot is then moved on by 1 to its last 4 bytes.
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}

}  // namespace platform
