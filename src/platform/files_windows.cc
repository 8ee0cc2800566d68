/*
 * Implements the file operations on Windows with Win32 handles, widening each path for the
 * wide-character calls. Only owner-only creation passes a security descriptor, built by
 * OwnerOnlySecurity. Public files and reads take the defaults. Errors come back as the text of the
 * Win32 error code, or of errno for the C stream. NewFile and InputFile own one handle each, and
 * the destructor releases it unless Close already did.
 */
#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <io.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/owner_only_acl.h"
#include "platform/random.h"
#include "platform/socket.h"
#include "platform/wide_text.h"

namespace platform {
namespace {

// The code is the thread's last error, so this must run right after the failing call.
std::string LastErrorText() { return SystemErrorText(static_cast<int>(GetLastError())); }

}  // namespace

struct NewFile::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

NewFile::NewFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NewFile::~NewFile() {
  if (impl_->handle != INVALID_HANDLE_VALUE) CloseHandle(impl_->handle);
}

std::unique_ptr<NewFile> NewFile::Create(const std::string& path, FileAccess access, std::string* why,
                                         bool* exists) {
  // The access list is given at creation, so a private file is never
  // readable by others, not even for a moment. A public file takes the
  // folder's inherited list, as any new file does.
  OwnerOnlySecurity security;
  SECURITY_ATTRIBUTES* attributes = nullptr;
  if (access == FileAccess::kOwnerOnly) {
    // If the descriptor cannot be built, creation fails rather than falling back to the folder's
    // list. No name was tried, so `exists` is false.
    if (security.Error() != ERROR_SUCCESS) {
      if (exists) *exists = false;
      *why = SystemErrorText(static_cast<int>(security.Error()));
      return nullptr;
    }
    attributes = security.Attributes();
  }
  // CREATE_NEW fails on an existing name. The sharing flags let other handles read, rename or
  // delete the file while it is open, but not write to it.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, attributes,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (exists) *exists = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS;
    *why = SystemErrorText(static_cast<int>(err));
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->handle = h;
  return std::unique_ptr<NewFile>(new NewFile(std::move(impl)));
}

bool NewFile::Write(std::string_view bytes, size_t* written, std::string* why) {
  *written = 0;
  while (*written < bytes.size()) {
    // WriteFile takes a DWORD count, so each call carries at most 1 GiB. A 5 GiB buffer goes out
    // in five calls.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - *written, 1 << 30));
    DWORD n = 0;
    if (!WriteFile(impl_->handle, bytes.data() + *written, chunk, &n, nullptr)) {
      *why = LastErrorText();
      return false;
    }
    // Zero bytes taken without an error ends the loop, leaving `written` short rather than
    // spinning.
    if (n == 0) break;
    *written += n;
  }
  return true;
}

bool NewFile::Sync(std::string* why) {
  if (!FlushFileBuffers(impl_->handle)) {
    *why = LastErrorText();
    return false;
  }
  return true;
}

bool NewFile::Close(std::string* why) {
  HANDLE h = impl_->handle;
  // The handle is cleared before CloseHandle so that the destructor never closes it twice.
  impl_->handle = INVALID_HANDLE_VALUE;
  if (h != INVALID_HANDLE_VALUE && !CloseHandle(h)) {
    *why = LastErrorText();
    return false;
  }
  return true;
}

struct InputFile::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

InputFile::InputFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InputFile::~InputFile() {
  if (impl_->handle != INVALID_HANDLE_VALUE) CloseHandle(impl_->handle);
}

std::unique_ptr<InputFile> InputFile::Open(const std::string& path, bool, std::string* why) {
  // Opening never waits on Windows. Backup semantics let a directory open
  // too, so that it can be told from a file instead of failing as denied.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *why = LastErrorText();
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->handle = h;
  return std::unique_ptr<InputFile>(new InputFile(std::move(impl)));
}

bool InputFile::Kind(bool* regular, uint64_t* size, std::string* why) {
  *regular = false;
  *size = 0;
  // Pipes and character devices are not disk files. They report not regular, size 0 and success,
  // as directories do after the attribute check below.
  if (GetFileType(impl_->handle) != FILE_TYPE_DISK) return true;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(impl_->handle, &info)) {
    *why = LastErrorText();
    return false;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return true;
  *regular = true;
  *size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}

long InputFile::Read(std::span<char> buffer, std::string* why) {
  DWORD n = 0;
  // The request is capped at 1 GiB so that it fits the DWORD count.
  DWORD want = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1 << 30));
  if (ReadFile(impl_->handle, buffer.data(), want, &n, nullptr)) return static_cast<long>(n);
  // A pipe whose writer has closed fails with ERROR_BROKEN_PIPE, and this is returned as the end
  // of input.
  if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
  *why = LastErrorText();
  return -1;
}

bool LinkNoReplace(const std::string& from, const std::string& to, bool* exists, std::string* why) {
  const std::wstring source = Widen(from);
  const std::wstring target = Widen(to);
  if (CreateHardLinkW(target.c_str(), source.c_str(), nullptr)) return true;
  DWORD err = GetLastError();
  // Any failure other than a taken name falls back to a rename, not only the lack of hard links.
  // Without MOVEFILE_REPLACE_EXISTING, MoveFileExW fails on an existing target, so no file is
  // replaced, and the rename's error is the one reported.
  if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) {
    // No second names on this volume: a rename that refuses to replace.
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    err = GetLastError();
  }
  *exists = err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS;
  *why = SystemErrorText(static_cast<int>(err));
  return false;
}

bool RenameReplacing(const std::string& from, const std::string& to, std::string* why) {
  // MOVEFILE_WRITE_THROUGH makes the call return only after the move has been flushed.
  if (MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  *why = LastErrorText();
  return false;
}

bool RemoveFile(const std::string& path) { return DeleteFileW(Widen(path).c_str()) != 0; }

void SyncDirectory(const std::string&) {
  // NTFS logs its metadata; a renamed or linked name is durable once the
  // call that made it returned (MOVEFILE_WRITE_THROUGH).
}

bool MakeTempDirectory(const std::string& prefix, std::string* path, std::string* why) {
  wchar_t base[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, base);
  // GetTempPathW returns 0 on failure and the size it needs when the buffer is too small, hence
  // the check against MAX_PATH. The path ends with a backslash, so the name is appended directly.
  if (n == 0 || n > MAX_PATH) {
    *why = LastErrorText();
    return false;
  }
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One descriptor serves every attempt. Its entry is inherited by whatever is created inside the
  // directory.
  OwnerOnlySecurity security(/*forDirectory=*/true);
  if (security.Error() != ERROR_SUCCESS) {
    *why = SystemErrorText(static_cast<int>(security.Error()));
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (!FillRandom(random, sizeof random)) {
      *why = "no random bytes";
      return false;
    }
    std::string name = prefix;
    // Each byte picks one of 62 characters (the array size counts the terminating zero): byte 200
    // gives 200 % 62 = 14, which is 'o'.
    for (unsigned char r : random) name += kAlphabet[r % (sizeof kAlphabet - 1)];
    std::string candidate = Narrow(base) + name;
    if (CreateDirectoryW(Widen(candidate).c_str(), security.Attributes())) {
      *path = candidate;
      return true;
    }
    // Only a taken name retries with fresh characters, up to 100 times. Any other failure ends the
    // attempts at once.
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      *why = LastErrorText();
      return false;
    }
  }
  *why = "no free name";
  return false;
}

// Mode 2 asks _waccess about write permission.
bool CanWriteTo(const std::string& dir) { return _waccess(Widen(dir).c_str(), 2) == 0; }

std::FILE* OpenAppendStream(const std::string& path, std::string* why) {
  // "b": lines keep their "\n"; "N": the handle is not inherited.
  std::FILE* file = _wfopen(Widen(path).c_str(), L"abN");
  if (file == nullptr) *why = std::strerror(errno);
  return file;
}

bool IsOwnerOnly(const std::string& path) { return HasOwnerOnlyAcl(path); }

}  // namespace platform
