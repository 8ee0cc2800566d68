#include "platform/interfaces.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>

namespace platform {
namespace {

// The address texts come from Winsock; it counts its starts, so one more
// here does no harm where the socket file has started it too.
const bool kWinsockStarted = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

}  // namespace

std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the two calls; try a few times.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC,
                              GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    for (auto* a = adapter->FirstUnicastAddress; a != nullptr; a = a->Next) {
      const sockaddr* sa = a->Address.lpSockaddr;
      if (sa == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = nullptr;
      if (sa->sa_family == AF_INET) {
        raw = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
      } else if (sa->sa_family == AF_INET6) {
        raw = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
      } else {
        continue;
      }
      if (inet_ntop(sa->sa_family, raw, text, sizeof text) != nullptr) out.emplace_back(text);
    }
  }
  return out;
}

}  // namespace platform
