#include <windows.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/exit_cleanup.h"
#include "platform/wide_text.h"

namespace platform {
namespace {

// Written once before the handler is installed; read by the handler.
std::wstring& Path() {
  static std::wstring path;
  return path;
}

// Console events end the process after the handlers ran (or at once, with
// their default handling): the file goes first, then the default handling
// takes its course.
BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      RemoveFileNow();
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

void RemoveFileAtExit(const std::string& path) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(std::filesystem::u8path(path), ec);
  Path() = ec ? Widen(path) : full.wstring();
  static std::once_flag installed;
  std::call_once(installed, [] { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); });
}

void RemoveFileNow() {
  if (!Path().empty()) DeleteFileW(Path().c_str());
}

}  // namespace platform
