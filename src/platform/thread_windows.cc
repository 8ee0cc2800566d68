#include <windows.h>

#include <memory>

#include "platform/socket.h"
#include "platform/thread.h"

namespace platform {
namespace {

DWORD WINAPI RunBody(void* param) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(param));
  (*body)();
  return 0;
}

}  // namespace

bool StartDetachedThread(size_t stackBytes, std::function<void()> body, std::string* error) {
  // The stack size is the reservation; the system commits pages as the
  // thread uses them.
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  HANDLE thread = CreateThread(nullptr, stackBytes, &RunBody, owned.get(), STACK_SIZE_PARAM_IS_A_RESERVATION,
                               nullptr);
  if (thread == nullptr) {
    *error = "start thread: " + SystemErrorText(static_cast<int>(GetLastError()));
    return false;
  }
  owned.release();  // the thread owns it now
  CloseHandle(thread);
  return true;
}

}  // namespace platform
