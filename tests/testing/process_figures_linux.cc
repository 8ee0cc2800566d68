#include "testing/process_figures.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

namespace testing_support {
namespace {

int Entries(const char* directory) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++n;
  return n;
}

}  // namespace

int ThreadCount() { return Entries("/proc/self/task"); }

// The directory listing holds one descriptor of its own while it runs.
int OpenDescriptors() { return Entries("/proc/self/fd") - 1; }

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int FiguresSlack() { return 0; }

int RaiseDescriptorLimit(int wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < static_cast<rlim_t>(wanted)) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(wanted)
                                                     : std::min(limit.rlim_max, static_cast<rlim_t>(wanted));
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    (void)::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(limit.rlim_cur);
}

}  // namespace testing_support
