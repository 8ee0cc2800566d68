#include <windows.h>
#include <tlhelp32.h>

#include "platform/parent_watch.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace platform {
namespace {

// Enough for the callback's log record and the end of the process.
constexpr size_t kWatchStack = 256 * 1024;

// True when `process` started after this process: its id was free again,
// so it is not the process that started this one.
bool StartedAfterThisProcess(HANDLE process) {
  FILETIME created{};
  FILETIME selfCreated{};
  FILETIME unused1{};
  FILETIME unused2{};
  FILETIME unused3{};
  if (!GetProcessTimes(process, &created, &unused1, &unused2, &unused3) ||
      !GetProcessTimes(GetCurrentProcess(), &selfCreated, &unused1, &unused2, &unused3)) {
    return false;
  }
  return CompareFileTime(&created, &selfCreated) > 0;
}

}  // namespace

int ParentProcessId() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetCurrentProcessId();
  int parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = static_cast<int>(entry.th32ParentProcessID);
      break;
    }
  }
  CloseHandle(snapshot);
  return parent;
}

bool WatchParent(int parentId, std::function<void()> onGone, std::string* error) {
  if (parentId <= 0) {
    *error = "the parent process is unknown";
    return false;
  }
  HANDLE parent = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                              static_cast<DWORD>(parentId));
  bool goneAlready = false;
  if (parent == nullptr) {
    const DWORD err = GetLastError();
    // No process has that id any more.
    if (err != ERROR_INVALID_PARAMETER) {
      *error = "OpenProcess: " + SystemErrorText(static_cast<int>(err));
      return false;
    }
    goneAlready = true;
  } else if (StartedAfterThisProcess(parent)) {
    goneAlready = true;
  }
  auto watch = [parent, goneAlready, onGone = std::move(onGone)] {
    if (!goneAlready) WaitForSingleObject(parent, INFINITE);
    if (parent != nullptr) CloseHandle(parent);
    onGone();
  };
  if (!StartDetachedThread(kWatchStack, std::move(watch), error)) {
    if (parent != nullptr) CloseHandle(parent);
    return false;
  }
  return true;
}

}  // namespace platform
