/*
 * Provides the two endpoint kinds that MakeEndpoint picks between, and opens a listening socket on
 * an address one of them produced. The tcp kind counts loopback ports upward from attempt to
 * attempt, and the unix kind draws a new random name for each attempt. Listen splits a tcp address
 * at its last colon and turns a platform failure into one error text that names the failing step.
 */
#include "rpc/endpoint.h"

#include "common/crypto.h"

namespace rilko {
namespace {

class TcpEndpoint : public Endpoint {
 public:
  const char* Proto() const override { return "tcp"; }
  std::string NextAddr() override {
    // On the first call lastPort_ is 0, so it becomes 1023 and the first address is port 1024;
    // later calls give 1025, 1026 and so on.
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

std::string Failure(const std::string& proto, const std::string& addr, const platform::ListenFailure& f) {
  // An "address" failure has no system error code, so the text is built without one.
  if (f.step == "address") return "listen " + proto + " " + addr + ": bad address";
  return "listen " + proto + " " + addr + ": " + f.step + ": " + platform::SystemErrorText(f.code);
}

}  // namespace

std::unique_ptr<Endpoint> MakeEndpoint(const std::string& proto) {
  if (proto == "tcp") return std::make_unique<TcpEndpoint>();
  return std::make_unique<UnixEndpoint>();
}

platform::UniqueFd Listen(const std::string& proto, const std::string& addr, std::string* error) {
  platform::ListenFailure failure;
  platform::UniqueFd fd;
  if (proto == "tcp") {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) {
      *error = "listen tcp " + addr + ": bad address";
      return {};
    }
    fd = platform::ListenTcpOn(addr.substr(0, colon), std::stoi(addr.substr(colon + 1)), &failure);
  } else {
    fd = platform::ListenUnix(addr, &failure);
  }
  if (!fd) *error = Failure(proto, addr, failure);
  return fd;
}

}  // namespace rilko
