#pragma once
// The machine's interface addresses as text, in the order the system lists
// them (IPv4 dotted, IPv6 without brackets). Thread-safe.

#include <string>
#include <vector>

namespace platform {

std::vector<std::string> InterfaceAddresses();

}  // namespace platform
