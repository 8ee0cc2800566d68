#pragma once
// Asks the operating system whether some socket is listening on a TCP port.
// On Linux this reads the kernel's socket tables (/proc/net/tcp, /proc/net/tcp6);
// on Windows it asks the IP Helper API for the TCP listener tables (IPv4 and
// IPv6). No command is run.
//
// Nothing here logs. Thread safety: all functions are thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The lines of a /proc/net/tcp-format `table` that describe a socket in LISTEN
// state (st 0A) whose local port is exactly `port` (port 2024 never matches a
// listener on 20240). Lines are returned trimmed, in table order.
std::vector<std::string> FindListeningLines(std::string_view table, int port);

// Reads the system's IPv4 and IPv6 TCP tables and returns the listening lines
// for `port` (on Windows one line per listener in the form
// "TCP 0.0.0.0:2024 0.0.0.0:0 LISTENING <pid>"). Returns false with `error`
// set when neither table can be read; a table that is missing (no IPv6) is
// skipped.
[[nodiscard]] bool QueryListeningLines(int port, std::vector<std::string>* lines,
                                       std::string* error);

}  // namespace platform
