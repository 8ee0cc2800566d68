/*
 * Reads a process's figures from /proc by counting the entries of its task and fd directories and
 * taking VmRSS from status. Any directory error or a missing VmRSS line gives nullopt.
 */
#include "soak/process_figures.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace soak {

namespace {

int64_t Entries(const std::filesystem::path& dir, bool* ok) {
  std::error_code ec;
  int64_t n = 0;
  // The error_code form does not throw when the process vanishes; the count stops at the first
  // error.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  if (ec) *ok = false;
  return n;
}

}  // namespace

std::optional<ProcessFigures> ReadProcessFigures(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  bool ok = true;
  ProcessFigures f;
  f.threads = Entries(proc / "task", &ok);
  f.fds = Entries(proc / "fd", &ok);
  std::ifstream status(proc / "status");
  std::string line;
  bool rss = false;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // stoll skips the leading spaces and stops at the unit.
      f.rssKb = std::stoll(line.substr(6));
      rss = true;
    }
  }
  if (!ok || !rss) return std::nullopt;
  return f;
}

}  // namespace soak
