#include "common/local_address.h"

#include <fmt/format.h>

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
  // ::1 and every other IPv6 address that is no mapped IPv4 one are skipped.
  if (!platform::IPv4Bytes(text, v4)) return {};
  if (v4[0] == 127) return {};
  return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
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
