/*
 * Lists the interface addresses on Linux by walking the getifaddrs list, keeping the IPv4 and IPv6
 * entries as inet_ntop text. If the list cannot be read, the result is empty.
 */
#include "platform/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace platform {

std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // Some entries, such as interfaces without an address, carry a null ifa_addr.
    if (it->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN];
    const void* raw = nullptr;
    int family = it->ifa_addr->sa_family;
    if (family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(family, raw, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace platform
