// WriteLine: the "qx_converter: <key>: <value>" lines on standard output.

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <string_view>

#include "rpc/server.h"

namespace rilko {

void WriteLine(std::string_view key, std::string_view value) {
  // The label stays fixed whatever -rilko:prefix says: the converter service
  // matches on it.
  static constexpr std::string_view kLabel = "qx_converter: ";
  static constexpr std::string_view kSeparator = ": ";
  static constexpr std::string_view kEnd = "\n";
  // The parts go out with one gathering write, without being copied into one
  // line first.
  std::array<struct iovec, 5> parts = {{
      {const_cast<char*>(kLabel.data()), kLabel.size()},
      {const_cast<char*>(key.data()), key.size()},
      {const_cast<char*>(kSeparator.data()), kSeparator.size()},
      {const_cast<char*>(value.data()), value.size()},
      {const_cast<char*>(kEnd.data()), kEnd.size()},
  }};
  // One write call per line normally; the lock keeps a rare short write from
  // letting another line in between.
  static std::mutex writeMutex;
  std::lock_guard<std::mutex> lock(writeMutex);
  struct iovec* next = parts.data();
  int left = static_cast<int>(parts.size());
  while (left > 0) {
    ssize_t wrote = ::writev(STDOUT_FILENO, next, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // standard output is gone; nobody is left to tell
    // Skips what was written, which may end inside a part.
    auto done = static_cast<size_t>(wrote);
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
}

}  // namespace rilko
