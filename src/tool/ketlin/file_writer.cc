#include "tool/ketlin/file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ketlin {
namespace {

std::atomic<unsigned> tempCounter{0};

std::string ErrnoText(const std::string& what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

}  // namespace

Status WriteFileAtomically(const std::string& dir, const std::string& name, std::string_view bytes,
                           FileKind kind) {
  const std::string path = dir + "/" + name;
  // The mode is given at creation, so a key is never readable by others, not
  // even for a moment; certificates get the usual 0666 less the umask.
  const mode_t mode = kind == FileKind::kPrivate ? 0600 : 0666;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = fmt::format("{}/.{}.tmp{}-{}", dir, name, ::getpid(), tempCounter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Status::Error(ErrnoText("open", path));

  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Status failed = Status::Error(ErrnoText("write", path));
      ::close(fd);
      ::unlink(temp.c_str());
      return failed;
    }
    if (n == 0) break;
    written += static_cast<size_t>(n);
  }
  if (written != bytes.size()) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Status::Error(fmt::format("write[{}],actual[{}]", bytes.size(), written));
  }
  if (::fsync(fd) != 0) {
    Status failed = Status::Error(ErrnoText("sync", path));
    ::close(fd);
    ::unlink(temp.c_str());
    return failed;
  }
  if (::close(fd) != 0) {
    Status failed = Status::Error(ErrnoText("close", path));
    ::unlink(temp.c_str());
    return failed;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Status failed = Status::Error(ErrnoText("rename", path));
    ::unlink(temp.c_str());
    return failed;
  }
  return Status::Ok();
}

}  // namespace ketlin
