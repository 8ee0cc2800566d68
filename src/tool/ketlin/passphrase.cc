/*
 * Reads the user's passphrase line with its checks, and derives two keys with common::Md5: one
 * from the passphrase and one from the processor id. Each derivation depends only on its input
 * string.
 */
#include "tool/ketlin/passphrase.h"

#include <filesystem>

#include "common/crypto.h"
#include "common/small_file.h"

namespace ketlin {

Status ReadPassphraseFile(const std::string& path, std::string* passphrase) {
  if (path.empty()) {
    return Status::Error("param error, -passphraseFile is required to encrypt or decrypt the intermediate key");
  }
  std::error_code ec;
  // Checked first so that a directory gets a clear "Is a directory" message; if the check itself
  // errors, ec is set, false is returned, and reading is left to ReadFirstLine.
  if (std::filesystem::is_directory(path, ec)) {
    return Status::Error("read passphrase file[" + path + "] failed: Is a directory");
  }
  std::string line;
  std::string error;
  if (!common::ReadFirstLine(path, kMaxPassphraseLine, &line, &error)) {
    return Status::Error("read passphrase file[" + path + "] failed: " + error);
  }
  // A file whose first line is empty, e.g. one starting with "\n", is refused rather than yielding
  // a key.
  if (line.empty()) {
    return Status::Error("passphrase file[" + path + "] holds no passphrase on its first line");
  }
  *passphrase = std::move(line);
  return Status::Ok();
}

std::string ChainKey(const std::string& passphrase) { return common::Md5(passphrase); }

std::string MachineKey(const std::string& processorId) { return common::Md5(processorId); }

}  // namespace ketlin
