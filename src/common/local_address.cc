#include "common/local_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/interfaces.h"

namespace common {
namespace {

// The dotted IPv4 form of `text` when it has one and is not a loopback
// address; empty otherwise.
std::string NonLoopbackIPv4(std::string text) {
  // Tolerate "addr/prefix" and "addr%zone" forms.
  if (auto slash = text.find('/'); slash != std::string::npos) text.resize(slash);
  if (auto percent = text.find('%'); percent != std::string::npos) text.resize(percent);

  unsigned char v4[4];
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    std::memcpy(v4, &a4, 4);
  } else {
    in6_addr a6{};
    if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return {};
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) return {};  // ::1 and every other IPv6 address
    std::memcpy(v4, &a6.s6_addr[12], 4);
  }
  if (v4[0] == 127) return {};
  char out[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, v4, out, sizeof out) == nullptr) return {};
  return out;
}

}  // namespace

std::string PickLocalIPv4(const std::vector<std::string>& interfaceAddresses) {
  for (const auto& address : interfaceAddresses) {
    std::string v4 = NonLoopbackIPv4(address);
    if (!v4.empty()) return v4;
  }
  return "127.0.0.1";
}

std::string LocalIPv4() { return PickLocalIPv4(platform::InterfaceAddresses()); }

}  // namespace common
