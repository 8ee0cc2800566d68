// The parts of the socket seam that are the same on both systems: owning a
// descriptor (closing it is the system's part) and the texts of ListenTcp.

#include "platform/socket.h"

#include "platform/address_text.h"

namespace platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    UniqueFd held(fd_);  // closes the descriptor held so far on leaving
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

UniqueFd ListenTcp(const std::string& host, int port, std::string* error) {
  const std::string target = JoinHostPort(host, port);
  if (port < 0 || port > 65535) {
    *error = "listen tcp " + target + ": invalid port";
    return {};
  }
  ListenFailure failure;
  UniqueFd fd = ListenTcpOn(host, port, &failure);
  if (fd) return fd;
  if (failure.step == "address") {
    *error = "listen tcp " + target + ": invalid address";
  } else if (failure.step == "socket") {
    *error = "listen tcp " + target + ": " + ErrnoText(failure.code);
  } else {
    *error = "listen tcp " + target + ": bind: " + ErrnoText(failure.code);
  }
  return {};
}

}  // namespace platform
