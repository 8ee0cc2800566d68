#pragma once
// The receive time limit last given to one connection. Exchanges on a
// connection mostly wait the same number of seconds, so the limit is set
// (a system call) only when it differs from the one the connection has.
//
// Thread safety: none; guarded like the connection it belongs to.

#include <string>

#include "platform/socket.h"

namespace cmslink {

class ReadLimit {
 public:
  // Gives `fd` a receive time limit of `seconds` unless it has it already
  // (platform::SetReadTimeout). False with `*error` set when setting failed.
  [[nodiscard]] bool Apply(int fd, int seconds, std::string* error) {
    if (seconds == seconds_) return true;
    if (!platform::SetReadTimeout(fd, seconds, error)) {
      seconds_ = kUnknown;
      return false;
    }
    seconds_ = seconds;
    return true;
  }
  // The connection was replaced or closed: the next Apply sets the limit.
  void Forget() { seconds_ = kUnknown; }

 private:
  static constexpr int kUnknown = -1 << 30;
  int seconds_ = kUnknown;
};

}  // namespace cmslink
