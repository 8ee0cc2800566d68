#include "platform/parent_watch.h"

#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/thread.h"

namespace platform {
namespace {

// Enough for the callback's log record and the end of the process.
constexpr size_t kWatchStack = 256 * 1024;

// Waits until `pidfd` turns readable: the process it names has ended.
void WaitForEnd(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

int ParentProcessId() { return static_cast<int>(::getppid()); }

bool WatchParent(int parentId, std::function<void()> onGone, std::string* error) {
  if (parentId <= 0) {
    *error = "the parent process is unknown";
    return false;
  }
  // Opened first, checked second: while `parentId` is still this process's
  // parent, its id cannot have gone to another process, so a pidfd opened
  // before a successful check names the parent itself. (The descriptor is
  // close-on-exec.)
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(parentId), 0));
  const int openError = errno;
  const bool goneAlready =
      ::getppid() != static_cast<pid_t>(parentId) || (pidfd < 0 && openError == ESRCH);
  auto watch = [pidfd, parentId, goneAlready, onGone = std::move(onGone)] {
    if (!goneAlready) {
      if (pidfd >= 0) {
        WaitForEnd(pidfd);
      } else {
        // No pidfd here (an old kernel, or a sandbox that refuses the call).
        while (::getppid() == static_cast<pid_t>(parentId)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      }
    }
    if (pidfd >= 0) ::close(pidfd);
    onGone();
  };
  if (!StartDetachedThread(kWatchStack, std::move(watch), error)) {
    if (pidfd >= 0) ::close(pidfd);
    return false;
  }
  return true;
}

}  // namespace platform
