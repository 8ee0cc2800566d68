#include "testing/spawn.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

namespace testing_support {

int Spawn(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> strings{path};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return static_cast<int>(pid);
}

void Kill(int pid) {
  if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace testing_support
