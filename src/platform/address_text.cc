/*
 * Builds the "host:port" texts that links log and report, and reads IPv4 bytes from an address
 * text, using the same calls under Winsock and POSIX headers. IPv4Bytes also accepts an
 * IPv4-mapped IPv6 text and returns its last four bytes.
 */
#include "platform/address_text.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "platform/interfaces.h"

namespace platform {

std::string JoinHostPort(const std::string& host, int port) {
  // A colon in the host marks an IPv6 address, which needs brackets so the port separator stays
  // unambiguous: "::1" with 7000 gives "[::1]:7000".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string SockaddrText(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    std::string host = ip;
    if (in6->sin6_scope_id != 0) host += "%" + std::to_string(in6->sin6_scope_id);
    return "[" + host + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

bool IPv4Bytes(const std::string& text, unsigned char out[4]) {
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    std::memcpy(out, &a4, 4);
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return false;
  // Only a mapped address (::ffff:a.b.c.d) carries IPv4 bytes, found in s6_addr[12] to
  // s6_addr[15].
  if (!IN6_IS_ADDR_V4MAPPED(&a6)) return false;
  std::memcpy(out, &a6.s6_addr[12], 4);
  return true;
}

}  // namespace platform
