#include "testing/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

Child::Child(const std::vector<std::string>& argv, const std::string& workdir) {
  int fds[2];
  if (argv.empty() || ::pipe(fds) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) ::_exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    return;
  }
  out_ = ::fdopen(fds[0], "r");
}

Child::~Child() {
  if (pid_ > 0) Terminate();
  if (out_ != nullptr) std::fclose(out_);
}

bool Child::ReadLine(std::string* line) {
  char buf[65536];
  if (out_ == nullptr || std::fgets(buf, sizeof(buf), out_) == nullptr) return false;
  *line = buf;
  if (!line->empty() && line->back() == '\n') line->pop_back();
  return true;
}

int Child::Wait() {
  int status = 0;
  if (pid_ <= 0) return -1;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int Child::Terminate() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  return Wait();
}

}  // namespace testing_support
