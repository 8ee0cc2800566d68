#pragma once
// Baud rates that the classic termios table lacks (14400, 28800, ...), set
// through the kernel's termios2 interface. Kept apart from the termios code:
// the kernel's termios2 header and the C library's termios.h cannot be
// included together.
//
// Thread safety: as the descriptor.

#include <string>

namespace platform {

// Sets input and output speed of the terminal `fd` to `rate` bits per second;
// false with `error` set (errno's text) when the driver refuses.
[[nodiscard]] bool SetCustomBaudRate(int fd, int rate, std::string* error);

}  // namespace platform
