/*
 * Copies each JSON line to standard output and, once Open has succeeded, to an appended log file,
 * holding one mutex over both writes so that lines from several threads stay whole.
 */
#include "sim/json_lines.h"

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace sim {

JsonLines::~JsonLines() {
  if (log_ != nullptr) std::fclose(log_);
}

bool JsonLines::Open(const std::string& path, std::string* error) {
  std::string why;
  std::FILE* file = platform::OpenAppendStream(path, &why);
  if (file == nullptr) {
    *error = path + ": " + why;
    return false;
  }
  std::lock_guard lock(mu_);
  if (log_ != nullptr) std::fclose(log_);
  log_ = file;
  path_ = path;
  return true;
}

void JsonLines::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (log_ == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), log_);
  std::fputc('\n', log_);
  // After the first failed write or flush, the log is closed and log_ reset, so later calls reach
  // only standard output.
  if (std::fflush(log_) != 0 || std::ferror(log_)) {
    std::fprintf(stderr, "log file %s: writing failed (%s); it is not written any more\n", path_.c_str(),
                 std::strerror(errno));
    std::fclose(log_);
    log_ = nullptr;
  }
}

}  // namespace sim
