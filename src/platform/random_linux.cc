/*
 * Fills the buffer from getrandom in as many calls as needed, since one call may return fewer
 * bytes; interruptions are retried, and any other failure stops it.
 */
#include "platform/random.h"

#include <errno.h>
#include <sys/random.h>

namespace platform {

bool FillRandom(unsigned char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = ::getrandom(buffer + done, size - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace platform
