#include "common/small_file.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "platform/files.h"

namespace common {
namespace {

// Appends up to `limit` more bytes from `file` to `out`, stopping early at the
// end of the file or, with `stopAtNewline`, once a line feed arrived. False
// with `error` when a read fails.
bool ReadUpTo(platform::InputFile& file, size_t limit, bool stopAtNewline, std::string* out, std::string* error) {
  char buffer[4096];
  size_t start = out->size();
  while (out->size() - start < limit) {
    if (stopAtNewline && out->find('\n', start) != std::string::npos) return true;
    size_t want = std::min(sizeof buffer, limit - (out->size() - start));
    long n = file.Read(std::span<char>(buffer, want), error);
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool ReadSmallRegularFile(const std::string& path, size_t maxBytes, std::string* text, std::string* error) {
  // Non-blocking, so that opening a pipe without a writer does not wait; the
  // type is checked on the open file, so it cannot change in between.
  std::unique_ptr<platform::InputFile> file = platform::InputFile::Open(path, /*noWait=*/true, error);
  if (file == nullptr) return false;
  bool regular = false;
  uint64_t size = 0;
  if (!file->Kind(&regular, &size, error)) return false;
  if (!regular) {
    *error = "not a regular file";
    return false;
  }
  const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
  if (size > maxBytes) {
    *error = tooLarge;
    return false;
  }
  std::string content;
  // One byte more than allowed tells a file that grew since fstat.
  if (!ReadUpTo(*file, maxBytes + 1, false, &content, error)) return false;
  if (content.size() > maxBytes) {
    *error = tooLarge;
    return false;
  }
  *text = std::move(content);
  return true;
}

bool ReadFirstLine(const std::string& path, size_t maxBytes, std::string* line, std::string* error) {
  std::unique_ptr<platform::InputFile> file = platform::InputFile::Open(path, /*noWait=*/false, error);
  if (file == nullptr) return false;
  std::string content;
  // The line, its line break and one byte more are enough to decide.
  if (!ReadUpTo(*file, maxBytes + 2, true, &content, error)) return false;
  content.resize(std::min(content.size(), content.find('\n')));
  if (!content.empty() && content.back() == '\r') content.pop_back();
  if (content.size() > maxBytes) {
    *error = "first line longer than " + std::to_string(maxBytes) + " bytes";
    return false;
  }
  *line = std::move(content);
  return true;
}

}  // namespace common
