/*
 * Copies an absolute path into a fixed buffer and installs handlers for SIGTERM, SIGINT and
 * SIGHUP. Each handler unlinks the file, restores the signal's default action and raises the
 * signal again, so the process still ends as that signal would end it.
 */
#include "platform/exit_cleanup.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace platform {
namespace {

// Written once before the handlers are installed; read by the handlers.
char g_path[PATH_MAX] = {};

void OnTerminate(int sig) {
  RemoveFileNow();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void RemoveFileAtExit(const std::string& path) {
  std::string full = path;
  if (!path.empty() && path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) != nullptr) full = std::string(cwd) + "/" + path;
  }
  // A path too long to fit with its terminator is ignored: the earlier path, if any, stays, and no
  // handlers are installed.
  if (full.size() >= sizeof(g_path)) return;
  std::memcpy(g_path, full.c_str(), full.size() + 1);
  struct sigaction action {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

void RemoveFileNow() {
  if (g_path[0] != '\0') ::unlink(g_path);
}

}  // namespace platform
