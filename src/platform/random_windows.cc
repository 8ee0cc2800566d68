#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

namespace platform {

bool FillRandom(unsigned char* buffer, size_t size) {
  // The system's preferred generator; no algorithm handle to open first.
  size_t done = 0;
  while (done < size) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(size - done, 1u << 30));
    if (BCryptGenRandom(nullptr, buffer + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    done += chunk;
  }
  return true;
}

}  // namespace platform
