#pragma once
// Socket address texts, the same on both systems: "host:port" joined the way
// the links log and report it, the text of a socket address, and the bytes of
// an IPv4 address text (declared in interfaces.h). Thread-safe.

#include <string>

struct sockaddr_storage;

namespace platform {

// "host:port", with brackets around an IPv6 host ("[::1]:7000").
std::string JoinHostPort(const std::string& host, int port);
// "ip:port" of an IPv4 or IPv6 socket address ("[fe80::1%2]:50000" with a
// scope); "" for other families.
std::string SockaddrText(const sockaddr_storage& ss);

}  // namespace platform
