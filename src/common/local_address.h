#pragma once
// The machine's local IPv4 address for certificates. Thread-safe.

#include <string>
#include <vector>

namespace common {

// The first address of `interfaceAddresses` (in the system's order) that is
// not a loopback address and has an IPv4 form (IPv4, or IPv4-mapped IPv6,
// returned in dotted form); "127.0.0.1" when there is none.
std::string PickLocalIPv4(const std::vector<std::string>& interfaceAddresses);

// PickLocalIPv4 over the system's interface addresses.
std::string LocalIPv4();

}  // namespace common
