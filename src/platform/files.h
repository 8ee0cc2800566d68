#pragma once
// The file operations the tools need beyond std::filesystem: creating a new
// file with access for its owner only (keys, backups) or for everyone to
// read (certificates), writing it durably, giving it a name without ever
// replacing another file, and a fresh temporary directory.
//
// Owner-only is mode 0600 on Linux and, on Windows, an access list that
// grants the current user alone (no inherited entries). Nothing here logs:
// failures come back as the system's text ("File exists"). Thread safety:
// the free functions are thread-safe; a NewFile is used by one thread.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform {

enum class FileAccess : int {
  kOwnerOnly = 0,  // 0600
  kPublic = 1,     // readable by everyone: 0644 (the folder's inherited list on Windows)
};

// A file this process has just created.
class NewFile {
 public:
  // Creates `path`, which must not exist yet, with `access` in place from the
  // first moment, whatever the process umask. nullptr with `why` set on failure; `exists` (when given)
  // tells a name that was taken from other failures.
  static std::unique_ptr<NewFile> Create(const std::string& path, FileAccess access,
                                         std::string* why, bool* exists = nullptr);
  // Closes the file if Close was not called (errors are then lost).
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Writes all of `bytes`; `written` counts what the file took, also on
  // failure. A file that takes nothing more (a full disk that reports no
  // error) ends the write with true and `written` short.
  [[nodiscard]] bool Write(std::string_view bytes, size_t* written, std::string* why);
  // Forces the contents to the disk.
  [[nodiscard]] bool Sync(std::string* why);
  // Closes the file; false when the system reports a failure of the close.
  [[nodiscard]] bool Close(std::string* why);

 private:
  struct Impl;
  explicit NewFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A file opened for reading: of any kind (a regular file, a device, a pipe).
class InputFile {
 public:
  // Opens `path` for reading. With `noWait`, opening a pipe that nobody
  // writes does not wait for a writer. nullptr with `why` set on failure.
  static std::unique_ptr<InputFile> Open(const std::string& path, bool noWait, std::string* why);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // What the open file is (after symbolic links): `regular` and, for a
  // regular file, its `size`. False with `why` set when the system cannot tell.
  [[nodiscard]] bool Kind(bool* regular, uint64_t* size, std::string* why);
  // One read: the number of bytes, 0 at the end, -1 with `why` set.
  [[nodiscard]] long Read(std::span<char> buffer, std::string* why);

 private:
  struct Impl;
  explicit InputFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Gives the file `from` the additional name `to`, never replacing a file
// that has that name already (then false with `exists` set). Where the file
// system has no second names (Windows without hard links) the file is
// renamed instead, under the same rule.
[[nodiscard]] bool LinkNoReplace(const std::string& from, const std::string& to, bool* exists,
                                 std::string* why);

// Renames `from` to `to`, replacing a file of that name in one step.
[[nodiscard]] bool RenameReplacing(const std::string& from, const std::string& to, std::string* why);

// Removes the file `path`; false when it could not (it may not exist).
bool RemoveFile(const std::string& path);

// Makes the names in directory `dir` durable (best effort; a no-op where the
// system keeps names durable itself).
void SyncDirectory(const std::string& dir);

// Creates a fresh directory "<temp dir>/<prefix><6 random characters>" that
// only its owner may use and returns its path in `path`. The temp dir is
// /tmp on Linux and the user's temporary folder on Windows.
[[nodiscard]] bool MakeTempDirectory(const std::string& prefix, std::string* path, std::string* why);

// True when this process may create files in directory `dir` (access(2)
// with W_OK; its equivalent on Windows).
[[nodiscard]] bool CanWriteTo(const std::string& dir);

// Opens `path` (created when missing) as a C stream that appends, bytes as
// given (no newline translation on Windows), not inherited by programs this
// process starts. nullptr with `why` set to the system's text on failure.
// The caller closes the stream with std::fclose.
[[nodiscard]] std::FILE* OpenAppendStream(const std::string& path, std::string* why);

// True when `path` grants access to its owner alone (no permission bits for
// group or others on Linux; on Windows an access list whose entries all
// allow the current user or the system itself).
[[nodiscard]] bool IsOwnerOnly(const std::string& path);

}  // namespace platform
