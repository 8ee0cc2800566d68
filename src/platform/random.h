#pragma once
// The operating system's cryptographic random source, without any library
// initialisation (a plugin draws its token before it announces itself).
// Thread-safe.

#include <cstddef>

namespace platform {

// Fills `buffer` with `size` random bytes. False when the source fails.
[[nodiscard]] bool FillRandom(unsigned char* buffer, size_t size);

}  // namespace platform
