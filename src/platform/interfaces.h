#pragma once
// The machine's interface addresses as text, in the order the system lists
// them (IPv4 dotted, IPv6 without brackets). Thread-safe.

#include <string>
#include <vector>

namespace platform {

std::vector<std::string> InterfaceAddresses();

// The four bytes of an IPv4 address written as dotted text ("192.0.2.1") or
// as an IPv4-mapped IPv6 address ("::ffff:192.0.2.1"); false for any other
// text.
[[nodiscard]] bool IPv4Bytes(const std::string& text, unsigned char out[4]);

}  // namespace platform
