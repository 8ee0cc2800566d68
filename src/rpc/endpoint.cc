#include "rpc/endpoint.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "common/crypto.h"

namespace rilko {
namespace {

class TcpEndpoint : public Endpoint {
 public:
  const char* Proto() const override { return "tcp"; }
  std::string NextAddr() override {
    if (lastPort_ < 1024) lastPort_ = 1023;
    ++lastPort_;
    return "127.0.0.1:" + std::to_string(lastPort_);
  }
  int Retries() const override { return 500; }

 private:
  int lastPort_ = 0;
};

class UnixEndpoint : public Endpoint {
 public:
  const char* Proto() const override { return "unix"; }
  std::string NextAddr() override { return common::RandomString(8, kRandomAlphabet); }
  int Retries() const override { return 4; }
};

std::string Failure(const std::string& proto, const std::string& addr, const char* op, int err) {
  return "listen " + proto + " " + addr + ": " + op + ": " + std::strerror(err);
}

}  // namespace

std::unique_ptr<Endpoint> MakeEndpoint(const std::string& proto) {
  if (proto == "tcp") return std::make_unique<TcpEndpoint>();
  return std::make_unique<UnixEndpoint>();
}

int Listen(const std::string& proto, const std::string& addr, std::string* error) {
  int fd = -1;
  if (proto == "tcp") {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    auto colon = addr.rfind(':');
    if (colon == std::string::npos || inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
      *error = "listen tcp " + addr + ": bad address";
      return -1;
    }
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = Failure(proto, addr, "socket", errno);
      return -1;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      *error = Failure(proto, addr, "bind", errno);
      ::close(fd);
      return -1;
    }
  } else {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (addr.empty() || addr.size() >= sizeof sa.sun_path) {
      *error = "listen unix " + addr + ": bad address";
      return -1;
    }
    std::memcpy(sa.sun_path, addr.data(), addr.size());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = Failure(proto, addr, "socket", errno);
      return -1;
    }
    // The socket file takes the socket's mode at bind time, so it never exists
    // with wider permissions (and the process umask is left alone).
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
      *error = Failure(proto, addr, "fchmod", errno);
      ::close(fd);
      return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      *error = Failure(proto, addr, "bind", errno);
      ::close(fd);
      return -1;
    }
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    *error = Failure(proto, addr, "listen", errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace rilko
