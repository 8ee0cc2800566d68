#include "link/late_answers.h"

#include "common/applog.h"
#include "platform/socket.h"

namespace cmslink {

size_t LateAnswers::BeforeWrite(int fd, std::string_view message, std::span<char> buffer,
                                int timeoutSeconds) {
  if (owes_) {
    const bool resent = message == owed_;
    Forget();
    const int waitMs = timeoutSeconds > 0 ? timeoutSeconds * 1000 : 0;
    if (platform::WaitReadable(fd, waitMs) > 0 && resent) {
      std::string err;
      size_t n = platform::ReadOnce(fd, buffer, &err);
      if (n > 0) {
        applog::Slow("{} late answer taken for the message sent again, len:{}", prefix_, n);
        return n;
      }
    }
  }
  if (size_t stale = platform::DiscardPending(fd); stale > 0) {
    applog::Error("{} dropped {} late bytes before sending", prefix_, stale);
  }
  return 0;
}

void LateAnswers::AfterRead(std::string_view message, bool answered) {
  if (answered || !owing_) {
    Forget();
    return;
  }
  owes_ = true;
  owed_.assign(message);
}

}  // namespace cmslink
