/*
 * Starts detached POSIX threads with a chosen stack size, scaled four times under address or
 * thread sanitizer builds and raised to PTHREAD_STACK_MIN. The body is moved to the heap, and its
 * ownership passes to the new thread, where RunBody frees it after the call returns.
 */
#include "platform/thread.h"

#include <limits.h>
#include <pthread.h>

#include <cstring>
#include <memory>

namespace platform {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kStackScale = 4;
#else
constexpr size_t kStackScale = 1;
#endif
#else
constexpr size_t kStackScale = 1;
#endif

void* RunBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

bool StartDetachedThread(size_t stackBytes, std::function<void()> body, std::string* error) {
  // Example: 64 KiB in a sanitizer build gives 256 KiB, while 4 KiB in a normal build rises to
  // PTHREAD_STACK_MIN.
  size_t size = stackBytes * kStackScale;
  if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc == 0) rc = ::pthread_attr_setstacksize(&attr, size);
  if (rc == 0) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t thread;
    rc = ::pthread_create(&thread, &attr, &RunBody, owned.get());
    // If pthread_create fails, owned still holds the body and frees it when this block ends.
    if (rc == 0) owned.release();  // the thread owns it now
  }
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    *error = std::string("pthread_create: ") + std::strerror(rc);
    return false;
  }
  return true;
}

}  // namespace platform
