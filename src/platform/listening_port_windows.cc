/*
 * Fetches the TCP listener tables with owning process ids through GetExtendedTcpTable, IPv4 then
 * IPv6, into one reused buffer. Each listener on the port becomes a netstat-like line. Failure is
 * reported only when neither table is available, and the IPv4 error is then the one kept.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "platform/listening_port.h"
#include "platform/socket.h"

namespace platform {
namespace {

// Fetches one listener table (AF_INET or AF_INET6) into `buffer`.
DWORD FetchTable(ULONG family, std::vector<unsigned char>* buffer) {
  DWORD size = 0;
  // The first call has no buffer and only reports the size needed. The table can grow before the
  // next call, so a few larger attempts follow.
  DWORD rc = GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
  for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer->resize(size);
    rc = GetExtendedTcpTable(buffer->data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  return rc;
}

std::string Line(int family, const void* addr, DWORD scope, int port, DWORD pid) {
  char ip[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, addr, ip, sizeof ip);
  // An IPv6 address is bracketed, with a nonzero scope appended: "[fe80::1%3]", giving "TCP
  // [fe80::1%3]:2024 [::]:0 LISTENING 4321".
  std::string local = family == AF_INET6 ? "[" + std::string(ip) + (scope != 0 ? "%" + std::to_string(scope) : "") + "]"
                                         : std::string(ip);
  std::string any = family == AF_INET6 ? "[::]:0" : "0.0.0.0:0";
  return "TCP " + local + ":" + std::to_string(port) + " " + any + " LISTENING " + std::to_string(pid);
}

}  // namespace

bool QueryListeningLines(int port, std::vector<std::string>* lines, std::string* error) {
  lines->clear();
  int readable = 0;
  std::string lastError;
  std::vector<unsigned char> buffer;

  DWORD rc = FetchTable(AF_INET, &buffer);
  if (rc == NO_ERROR) {
    ++readable;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      // The port is held in network byte order in the low 16 bits: bytes 0x07 0xE8 read back as
      // 2024.
      int local = ntohs(static_cast<u_short>(row.dwLocalPort));
      if (row.dwState != MIB_TCP_STATE_LISTEN || local != port) continue;
      in_addr a{};
      a.s_addr = row.dwLocalAddr;
      lines->push_back(Line(AF_INET, &a, 0, local, row.dwOwningPid));
    }
  } else {
    lastError = "GetExtendedTcpTable (IPv4): " + ErrnoText(static_cast<int>(rc));
  }

  rc = FetchTable(AF_INET6, &buffer);
  if (rc == NO_ERROR) {
    ++readable;
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
      int local = ntohs(static_cast<u_short>(row.dwLocalPort));
      if (row.dwState != MIB_TCP_STATE_LISTEN || local != port) continue;
      lines->push_back(Line(AF_INET6, row.ucLocalAddr, row.dwLocalScopeId, local, row.dwOwningPid));
    }
  } else if (lastError.empty()) {
    lastError = "GetExtendedTcpTable (IPv6): " + ErrnoText(static_cast<int>(rc));
  }

  if (readable == 0) {
    *error = lastError;
    return false;
  }
  return true;
}

}  // namespace platform
