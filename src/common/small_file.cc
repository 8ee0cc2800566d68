#include "common/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace common {
namespace {

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Appends up to `limit` more bytes from `fd` to `out`, stopping early at the
// end of the file or, with `stopAtNewline`, once a line feed arrived. False
// with `error` when a read fails.
bool ReadUpTo(int fd, size_t limit, bool stopAtNewline, std::string* out, std::string* error) {
  char buffer[4096];
  size_t start = out->size();
  while (out->size() - start < limit) {
    if (stopAtNewline && out->find('\n', start) != std::string::npos) return true;
    size_t want = std::min(sizeof buffer, limit - (out->size() - start));
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    out->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool ReadSmallRegularFile(const std::string& path, size_t maxBytes, std::string* text, std::string* error) {
  // Non-blocking, so that opening a pipe without a writer does not wait; the
  // type is checked on the open file, so it cannot change in between.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    return false;
  }
  const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    *error = tooLarge;
    return false;
  }
  std::string content;
  // One byte more than allowed tells a file that grew since fstat.
  if (!ReadUpTo(file.fd, maxBytes + 1, false, &content, error)) return false;
  if (content.size() > maxBytes) {
    *error = tooLarge;
    return false;
  }
  *text = std::move(content);
  return true;
}

bool ReadFirstLine(const std::string& path, size_t maxBytes, std::string* line, std::string* error) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  std::string content;
  // The line, its line break and one byte more are enough to decide.
  if (!ReadUpTo(file.fd, maxBytes + 2, true, &content, error)) return false;
  content.resize(std::min(content.size(), content.find('\n')));
  if (!content.empty() && content.back() == '\r') content.pop_back();
  if (content.size() > maxBytes) {
    *error = "first line longer than " + std::to_string(maxBytes) + " bytes";
    return false;
  }
  *line = std::move(content);
  return true;
}

}  // namespace common
