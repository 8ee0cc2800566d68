// WriteLine: the "qx_converter: <key>: <value>" lines on standard output.

#include <errno.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "rpc/server.h"

namespace rilko {

void WriteLine(std::string_view key, std::string_view value) {
  // The label stays fixed whatever -rilko:prefix says: the converter service
  // matches on it.
  std::string line;
  line.reserve(16 + key.size() + value.size());
  line.append("qx_converter: ").append(key).append(": ").append(value).push_back('\n');
  // One write call per line normally; the lock keeps a rare short write from
  // letting another line in between.
  static std::mutex writeMutex;
  std::lock_guard<std::mutex> lock(writeMutex);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t wrote = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (wrote > 0) {
      done += static_cast<size_t>(wrote);
    } else if (wrote < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // standard output is gone; nobody is left to tell
    }
  }
}

}  // namespace rilko
