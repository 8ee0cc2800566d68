#include "tool/ketlin/file_writer.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/process.h"

namespace ketlin {
namespace {

std::atomic<unsigned> tempCounter{0};

std::string Failure(const std::string& what, const std::string& path, const std::string& why) {
  return fmt::format("{} {}: {}", what, path, why);
}

// Gives an existing file at `path` a second name, `path`.<n> with the first
// free n, so that replacing `path` loses nothing. `keptAs` stays empty when
// there is nothing to keep (no such name, or a directory: the rename then
// fails on its own).
Status KeepExisting(const std::string& path, std::string* keptAs) {
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
  if (st.type() == std::filesystem::file_type::not_found) return Status::Ok();
  if (ec) return Status::Error(Failure("stat", path, ec.message()));
  if (std::filesystem::is_directory(st)) return Status::Ok();
  for (int n = 1; n <= 10000; ++n) {
    std::string candidate = fmt::format("{}.{}", path, n);
    // A second name never replaces an existing one, so an older copy stays too.
    bool exists = false;
    std::string why;
    if (platform::LinkNoReplace(path, candidate, &exists, &why)) {
      *keptAs = std::move(candidate);
      return Status::Ok();
    }
    if (!exists) return Status::Error(Failure("keep " + path + " as", candidate, why));
  }
  return Status::Error(fmt::format("keep {}: no free name up to {}.10000", path, path));
}

}  // namespace

Status WriteFileAtomically(const std::string& dir, const std::string& name, std::string_view bytes,
                           FileKind kind) {
  const std::string path = dir + "/" + name;
  // The access is given at creation, so a key is never readable by others,
  // not even for a moment, whatever the umask.
  const platform::FileAccess access =
      kind == FileKind::kPrivate ? platform::FileAccess::kOwnerOnly : platform::FileAccess::kPublic;
  std::string temp;
  std::string why;
  std::unique_ptr<platform::NewFile> file;
  for (int attempt = 0; attempt < 100 && file == nullptr; ++attempt) {
    temp = fmt::format("{}/.{}.tmp{}-{}", dir, name, platform::CurrentProcessId(), tempCounter.fetch_add(1));
    bool exists = false;
    file = platform::NewFile::Create(temp, access, &why, &exists);
    if (file == nullptr && !exists) break;
  }
  if (file == nullptr) return Status::Error(Failure("open", path, why));

  size_t written = 0;
  if (!file->Write(bytes, &written, &why)) {
    Status failed = Status::Error(Failure("write", path, why));
    file.reset();
    platform::RemoveFile(temp);
    return failed;
  }
  if (written != bytes.size()) {
    file.reset();
    platform::RemoveFile(temp);
    return Status::Error(fmt::format("write[{}],actual[{}]", bytes.size(), written));
  }
  if (!file->Sync(&why)) {
    Status failed = Status::Error(Failure("sync", path, why));
    file.reset();
    platform::RemoveFile(temp);
    return failed;
  }
  if (!file->Close(&why)) {
    Status failed = Status::Error(Failure("close", path, why));
    platform::RemoveFile(temp);
    return failed;
  }
  std::string keptAs;
  Status kept = KeepExisting(path, &keptAs);
  if (!kept.ok()) {
    platform::RemoveFile(temp);
    return kept;
  }
  if (!platform::RenameReplacing(temp, path, &why)) {
    Status failed = Status::Error(Failure("rename", path, why));
    platform::RemoveFile(temp);
    if (!keptAs.empty()) platform::RemoveFile(keptAs);  // `path` still holds it
    return failed;
  }
  if (!keptAs.empty()) std::fprintf(stderr, "kept %s as %s\n", path.c_str(), keptAs.c_str());
  return Status::Ok();
}

}  // namespace ketlin
