#pragma once
// Threads with a stack of a chosen size. A process that may run hundreds of
// threads at once gives each a small stack instead of the system default
// (8 MiB of address space here).
//
// Thread safety: may be called from any thread.

#include <cstddef>
#include <functional>
#include <string>

namespace platform {

// Starts `body` on a new detached thread with a stack of at least
// `stackBytes` (raised to the system minimum; sanitizer builds, whose frames
// are several times larger, get four times as much). `body` must not let an
// exception escape. False with `error` set when no thread could be started;
// `body` has then not run.
[[nodiscard]] bool StartDetachedThread(size_t stackBytes, std::function<void()> body, std::string* error);

}  // namespace platform
