#include "rpc/header_block.h"

#include <openssl/crypto.h>

namespace rilko {

bool ReadHeaderBlock(BufferedReader& reader, std::string* block, std::string* error) {
  block->clear();
  for (;;) {
    char byte = 0;
    ReadStatus status = reader.ReadByte(&byte, error);
    if (status == ReadStatus::kEof) {
      *error = "EOF";
      return false;
    }
    if (status != ReadStatus::kOk) return false;
    if (block->size() == kMaxHeaderBlock) {
      *error = "header block longer than " + std::to_string(kMaxHeaderBlock) + " bytes";
      return false;
    }
    block->push_back(byte);
    size_t n = block->size();
    if (n >= 2 && (*block)[n - 1] == '\n' && (*block)[n - 2] == '\n') return true;
  }
}

std::map<std::string, std::string> ParseHeaderBlock(std::string_view block) {
  std::map<std::string, std::string> headers;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\n', pos);
    size_t lineEnd = end == std::string_view::npos ? block.size() : end;
    size_t taken = (end == std::string_view::npos ? lineEnd : end + 1) - pos;
    if (taken > kMaxHeaderLine) break;
    std::string_view line = block.substr(pos, lineEnd - pos);
    pos += taken;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t sep = line.find(": ");
    if (sep == std::string_view::npos || sep == 0) continue;
    headers[std::string(line.substr(0, sep))] = std::string(line.substr(sep + 2));
  }
  return headers;
}

bool AuthTokenMatches(const std::map<std::string, std::string>& headers, std::string_view token) {
  auto it = headers.find("Auth-Token");
  if (it == headers.end() || token.empty() || it->second.size() != token.size()) return false;
  return CRYPTO_memcmp(it->second.data(), token.data(), token.size()) == 0;
}

}  // namespace rilko
