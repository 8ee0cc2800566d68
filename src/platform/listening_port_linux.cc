/*
 * Reads both kernel tables whole and collects the matching lines of each, IPv4 first. Failure is
 * reported only when neither table opens, and it carries the message of the later failing table.
 */
#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/listening_port.h"
#include "platform/socket.h"

namespace platform {

bool QueryListeningLines(int port, std::vector<std::string>* lines, std::string* error) {
  lines->clear();
  int readable = 0;
  std::string lastError;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    if (!in) {
      lastError = std::string("open ") + path + ": " + ErrnoText(errno);
      continue;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    ++readable;
    for (auto& l : FindListeningLines(ss.str(), port)) lines->push_back(std::move(l));
  }
  if (readable == 0) {
    *error = lastError;
    return false;
  }
  return true;
}

}  // namespace platform
