#pragma once
// The error and slow log files of a forwarding bench, as every installation
// writes them: in a fresh temporary directory for the bench's run, flushed,
// closed and removed at its end.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/applog.h"

namespace bench {

class ScopedLogFiles {
 public:
  ScopedLogFiles() {
    char pattern[] = "/tmp/bench_logXXXXXX";
    if (::mkdtemp(pattern) != nullptr && applog::SetupPluginFiles(pattern)) dir_ = pattern;
  }
  ~ScopedLogFiles() {
    if (dir_.empty()) return;
    applog::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ScopedLogFiles(const ScopedLogFiles&) = delete;
  ScopedLogFiles& operator=(const ScopedLogFiles&) = delete;

  // False when the directory or the files could not be made.
  bool ok() const { return !dir_.empty(); }

 private:
  std::string dir_;
};

}  // namespace bench
