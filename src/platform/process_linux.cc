/*
 * Starts a child program with fork and execv, with its standard output on a pipe whose read end
 * the parent keeps, and reaps it with waitpid. Start builds argv, forks, and in the child clears
 * the signal mask, changes directory and puts the pipe's write end on standard output before exec.
 * The parent then closes its own copy of the write end, so reads see end of file once the child
 * has ended. ReadOutput, WaitOutput and PendingOutput all work on the read end. Wait polls waitpid
 * until a deadline and then kills; the destructor calls Wait(0) for a child not yet reaped.
 */
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace platform {

std::string ProgramName() {
  return program_invocation_name != nullptr ? program_invocation_name : "";
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

bool CanExecute(const std::string& path, std::string* why) {
  if (::access(path.c_str(), X_OK) == 0) return true;
  *why = std::strerror(errno);
  return false;
}

struct ChildProcess::Impl {
  pid_t pid = -1;
  int outFd = -1;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  if (impl_->pid > 0) (void)Wait(0);
  if (impl_->outFd >= 0) ::close(impl_->outFd);
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& path,
                                                  const std::vector<std::string>& args,
                                                  const std::string& workdir, std::string* error) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of any program this process starts; dup2 in the child makes a
  // copy without that flag, so only the child's standard output survives its exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  // argv[0] is the path itself; the pointers in argv point into argvStrings, which must stay alive
  // until execv.
  std::vector<std::string> argvStrings{path};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec. A parent that takes its
    // stop signals itself has them blocked; the program starts with none.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Exit status 127 marks a failed chdir, dup2 or exec; Wait reports it like any normal exit.
    if (::chdir(workdir.c_str()) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->outFd = fds[0];
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

long ChildProcess::ReadOutput(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(impl_->outFd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool ChildProcess::WaitOutput(int timeoutMs) {
  pollfd p{impl_->outFd, POLLIN, 0};
  for (;;) {
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    return rc != 0;  // an error counts as readable: the read reports it
  }
}

size_t ChildProcess::PendingOutput() {
  int n = 0;
  // A failed query or a negative count both report 0 bytes.
  if (::ioctl(impl_->outFd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

int ChildProcess::Wait(int timeoutMs) {
  if (impl_->pid <= 0) return -1;
  int status = 0;
  // With timeoutMs 0 (the destructor's call) one WNOHANG check runs, then the child is killed and
  // waited for with a blocking waitpid.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pid_t got = ::waitpid(impl_->pid, &status, WNOHANG);
    if (got == impl_->pid) break;
    // Any failure other than an interruption forgets the pid, so later calls and Id return -1.
    if (got < 0 && errno != EINTR) {
      impl_->pid = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(impl_->pid, SIGKILL);
      (void)::waitpid(impl_->pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  impl_->pid = -1;
  // For example, exit(3) gives 3, and a child killed here by SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ChildProcess::Id() const { return impl_->pid > 0 ? static_cast<int>(impl_->pid) : -1; }

}  // namespace platform
