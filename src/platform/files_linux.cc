/*
 * Implements the file operations on Linux with POSIX calls. NewFile and InputFile each own one
 * descriptor in their Impl, opened with O_CLOEXEC so that programs this process starts do not
 * inherit it, and closed by the destructor unless Close has already released it. Each failure is
 * reported as the strerror text of errno, read right after the failing call.
 */
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace platform {

struct NewFile::Impl {
  int fd = -1;
};

NewFile::NewFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NewFile::~NewFile() {
  if (impl_->fd >= 0) ::close(impl_->fd);
}

std::unique_ptr<NewFile> NewFile::Create(const std::string& path, FileAccess access,
                                         std::string* why, bool* exists) {
  // The mode is given at creation, so a private file is never readable by
  // others, not even for a moment, and set again, since the umask may have
  // taken bits away.
  const mode_t mode = access == FileAccess::kOwnerOnly ? 0600 : 0644;
  // O_EXCL with O_CREAT fails with EEXIST when the name is taken, so an existing file, or a
  // symbolic link in its place, is never opened or truncated.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (exists) *exists = errno == EEXIST;
    *why = std::strerror(errno);
    return nullptr;
  }
  // A umask of 077 would turn a requested 0644 into 0600, and fchmod restores the requested bits.
  // If fchmod fails, the new file is removed so that the name is free again, and `exists` reads
  // false.
  if (::fchmod(fd, mode) != 0) {
    if (exists) *exists = false;
    *why = std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  return std::unique_ptr<NewFile>(new NewFile(std::move(impl)));
}

bool NewFile::Write(std::string_view bytes, size_t* written, std::string* why) {
  *written = 0;
  // The loop is needed because write may take only part of the buffer: if 10 bytes are asked and
  // the first call takes 4, the next call starts at offset 4 with 6 left.
  while (*written < bytes.size()) {
    ssize_t n = ::write(impl_->fd, bytes.data() + *written, bytes.size() - *written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      return false;
    }
    // Without this stop, zero bytes taken with no error would loop forever. The caller sees
    // `written` below the size.
    if (n == 0) break;
    *written += static_cast<size_t>(n);
  }
  return true;
}

bool NewFile::Sync(std::string* why) {
  if (::fsync(impl_->fd) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  return true;
}

bool NewFile::Close(std::string* why) {
  int fd = impl_->fd;
  // The descriptor is cleared first so that the destructor never closes it a second time, whatever
  // close returns.
  impl_->fd = -1;
  // Linux releases the descriptor even when close() reports an error.
  if (fd >= 0 && ::close(fd) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  return true;
}

struct InputFile::Impl {
  int fd = -1;
};

InputFile::InputFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InputFile::~InputFile() {
  if (impl_->fd >= 0) ::close(impl_->fd);
}

std::unique_ptr<InputFile> InputFile::Open(const std::string& path, bool noWait, std::string* why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (noWait ? O_NONBLOCK : 0));
  if (fd < 0) {
    *why = std::strerror(errno);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  return std::unique_ptr<InputFile>(new InputFile(std::move(impl)));
}

bool InputFile::Kind(bool* regular, uint64_t* size, std::string* why) {
  struct stat st {};
  if (::fstat(impl_->fd, &st) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  *regular = S_ISREG(st.st_mode);
  *size = *regular ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

long InputFile::Read(std::span<char> buffer, std::string* why) {
  for (;;) {
    // A call interrupted by a signal is retried. Any other error gives -1, and a short read is
    // returned as it is.
    ssize_t n = ::read(impl_->fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *why = std::strerror(errno);
    return static_cast<long>(n);
  }
}

bool LinkNoReplace(const std::string& from, const std::string& to, bool* exists, std::string* why) {
  // link(2) never replaces an existing name.
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  *exists = errno == EEXIST;
  *why = std::strerror(errno);
  return false;
}

bool RenameReplacing(const std::string& from, const std::string& to, std::string* why) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  *why = std::strerror(errno);
  return false;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

void SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool MakeTempDirectory(const std::string& prefix, std::string* path, std::string* why) {
  // mkdtemp replaces the six X characters in place and creates the directory with mode 0700. The
  // buffer from data() is writable since C++17.
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    *why = std::strerror(errno);
    return false;
  }
  *path = tmpl;
  return true;
}

bool CanWriteTo(const std::string& dir) { return ::access(dir.c_str(), W_OK) == 0; }

std::FILE* OpenAppendStream(const std::string& path, std::string* why) {
  // The "e" flag is the glibc extension that opens with O_CLOEXEC. "a" creates a missing file and
  // puts every write at the end.
  std::FILE* file = std::fopen(path.c_str(), "ae");
  if (file == nullptr) *why = std::strerror(errno);
  return file;
}

bool IsOwnerOnly(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the target's mode is checked. 077 covers every group and other
  // bit: 0600 and 0700 pass and 0640 fails. A path that cannot be stat'ed counts as not
  // owner-only.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
}

}  // namespace platform
