#include "tool/ketlin/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace ketlin {
namespace {

std::atomic<unsigned> tempCounter{0};

std::string ErrnoText(const std::string& what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// Gives an existing file at `path` a second name, `path`.<n> with the first
// free n, so that replacing `path` loses nothing. `keptAs` stays empty when
// there is nothing to keep (no such name, or a directory: the rename then
// fails on its own).
Status KeepExisting(const std::string& path, std::string* keptAs) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status::Ok();
    return Status::Error(ErrnoText("stat", path));
  }
  if (S_ISDIR(st.st_mode)) return Status::Ok();
  for (int n = 1; n <= 10000; ++n) {
    std::string candidate = fmt::format("{}.{}", path, n);
    // link(2) never replaces an existing name, so an older copy stays too.
    if (::link(path.c_str(), candidate.c_str()) == 0) {
      *keptAs = std::move(candidate);
      return Status::Ok();
    }
    if (errno != EEXIST) return Status::Error(ErrnoText("keep " + path + " as", candidate));
  }
  return Status::Error(fmt::format("keep {}: no free name up to {}.10000", path, path));
}

}  // namespace

Status WriteFileAtomically(const std::string& dir, const std::string& name, std::string_view bytes,
                           FileKind kind) {
  const std::string path = dir + "/" + name;
  // The mode is given at creation, so a key is never readable by others, not
  // even for a moment, and set again below, since the umask may have taken
  // bits away (or, for certificates, left too many).
  const mode_t mode = kind == FileKind::kPrivate ? 0600 : 0644;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = fmt::format("{}/.{}.tmp{}-{}", dir, name, ::getpid(), tempCounter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Status::Error(ErrnoText("open", path));

  if (::fchmod(fd, mode) != 0) {
    Status failed = Status::Error(ErrnoText("chmod", path));
    ::close(fd);
    ::unlink(temp.c_str());
    return failed;
  }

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
  std::string keptAs;
  Status kept = KeepExisting(path, &keptAs);
  if (!kept.ok()) {
    ::unlink(temp.c_str());
    return kept;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Status failed = Status::Error(ErrnoText("rename", path));
    ::unlink(temp.c_str());
    if (!keptAs.empty()) ::unlink(keptAs.c_str());  // `path` still holds it
    return failed;
  }
  if (!keptAs.empty()) std::fprintf(stderr, "kept %s as %s\n", path.c_str(), keptAs.c_str());
  return Status::Ok();
}

}  // namespace ketlin
