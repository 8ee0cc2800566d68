#include "rpc/random_text.h"

#include <errno.h>
#include <sys/random.h>

namespace rilko {
namespace {

// Fills `buf` from the kernel's random source; false when it fails.
bool FillRandom(unsigned char* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = ::getrandom(buf + done, size - done, 0);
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

}  // namespace

std::string RandomText(size_t count, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) return {};
  // Bytes at or above `limit` would favour the first characters; draw again.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
  std::string out;
  out.reserve(count);
  unsigned char buf[128];
  while (out.size() < count) {
    if (!FillRandom(buf, sizeof buf)) return {};
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      out += alphabet[b % alphabet.size()];
      if (out.size() == count) break;
    }
  }
  return out;
}

}  // namespace rilko
