#include "platform/stop_signal.h"

#include <windows.h>

namespace platform {
namespace {

HANDLE StopEvent() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      SetEvent(StopEvent());
      // The process ends when the handler returns from a close, log-off or
      // shut-down event; give the main thread a moment to stop cleanly.
      if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) Sleep(2000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void PrepareStopSignals() {
  (void)StopEvent();
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void WaitForStopSignal() { WaitForSingleObject(StopEvent(), INFINITE); }

}  // namespace platform
