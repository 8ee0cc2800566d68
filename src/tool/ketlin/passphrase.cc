#include "tool/ketlin/passphrase.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/crypto.h"

namespace ketlin {

Status ReadPassphraseFile(const std::string& path, std::string* passphrase) {
  if (path.empty()) {
    return Status::Error("param error, -passphraseFile is required to encrypt or decrypt the intermediate key");
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return Status::Error("read passphrase file[" + path + "] failed: Is a directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Status::Error("read passphrase file[" + path + "] failed: " + std::strerror(errno));
  }
  std::string line;
  std::getline(in, line);
  if (in.bad()) {
    return Status::Error("read passphrase file[" + path + "] failed");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    return Status::Error("passphrase file[" + path + "] holds no passphrase on its first line");
  }
  *passphrase = std::move(line);
  return Status::Ok();
}

std::string ChainKey(const std::string& passphrase) { return common::Md5(passphrase); }

std::string MachineKey(const std::string& processorId) { return common::Md5(processorId); }

}  // namespace ketlin
