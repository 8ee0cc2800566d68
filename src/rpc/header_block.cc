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

namespace {
constexpr std::string_view kTokenPrefix = "Auth-Token: ";
}  // namespace

HeaderBlockScanner::HeaderBlockScanner(std::string_view token)
    : token_(token), keep_(kTokenPrefix.size() + token.size()) {
  line_.reserve(keep_);
}

HeaderBlockScanner::Progress HeaderBlockScanner::Feed(std::string_view bytes, size_t* used) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (total_ == kMaxHeaderBlock) return Progress::kTooLong;
    ++total_;
    const char byte = bytes[i];
    if (byte == '\n') {
      if (lastByte_ == '\n') {
        *used = i + 1;
        return Progress::kComplete;
      }
      EndLine();
    } else {
      if (line_.size() < keep_) line_.push_back(byte);
      ++lineLength_;
    }
    lastByte_ = byte;
  }
  return Progress::kMore;
}

void HeaderBlockScanner::EndLine() {
  // As ParseHeaderBlock: one carriage return before the line feed goes; the
  // key is what comes before the first ": ", and "Auth-Token" holds no
  // colon, so the key is "Auth-Token" exactly when the line starts with the
  // prefix. A later such line replaces the verdict of an earlier one.
  const size_t length = lineLength_ - (lineLength_ > 0 && lastByte_ == '\r' ? 1 : 0);
  if (length >= kTokenPrefix.size() && std::string_view(line_).substr(0, kTokenPrefix.size()) == kTokenPrefix) {
    matches_ = !token_.empty() && length - kTokenPrefix.size() == token_.size() &&
               CRYPTO_memcmp(line_.data() + kTokenPrefix.size(), token_.data(), token_.size()) == 0;
  }
  line_.clear();
  lineLength_ = 0;
}

}  // namespace rilko
