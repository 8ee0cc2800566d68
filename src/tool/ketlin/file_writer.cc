#include "tool/ketlin/file_writer.h"

#include <atomic>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/process.h"

namespace ketlin {
namespace {

std::atomic<unsigned> tempCounter{0};

std::string Failure(const std::string& what, const std::string& path, const std::string& why) {
  return fmt::format("{} {}: {}", what, path, why);
}

}  // namespace

Status WriteFileAtomically(const std::string& dir, const std::string& name, std::string_view bytes,
                           FileKind kind) {
  const std::string path = dir + "/" + name;
  // The access is given at creation, so a key is never readable by others,
  // not even for a moment; certificates get the usual 0666 less the umask.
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
  if (!platform::RenameReplacing(temp, path, &why)) {
    Status failed = Status::Error(Failure("rename", path, why));
    platform::RemoveFile(temp);
    return failed;
  }
  return Status::Ok();
}

}  // namespace ketlin
