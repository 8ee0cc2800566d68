#pragma once
// What a running process holds, read from /proc: threads, open descriptors
// and resident memory.
//
// Thread safety: a free function; any thread.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace soak {

struct ProcessFigures {
  int64_t threads = 0;  // entries of /proc/PID/task
  int64_t fds = 0;      // entries of /proc/PID/fd
  int64_t rssKb = 0;    // VmRSS of /proc/PID/status
};

// nullopt when the process is gone or /proc cannot be read.
std::optional<ProcessFigures> ReadProcessFigures(pid_t pid);

}  // namespace soak
