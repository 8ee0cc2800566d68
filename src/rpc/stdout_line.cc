// WriteLine: the "qx_converter: <key>: <value>" lines on standard output.

#include <mutex>
#include <string>

#include "platform/standard_output.h"
#include "rpc/server.h"

namespace rilko {

void WriteLine(std::string_view key, std::string_view value) {
  // The label stays fixed whatever -rilko:prefix says: the converter service
  // matches on it.
  std::string line;
  line.reserve(16 + key.size() + value.size());
  line.append("qx_converter: ").append(key).append(": ").append(value).push_back('\n');
  // One write call per line normally; the lock keeps a rare short write from
  // letting another line in between.
  static std::mutex writeMutex;
  std::lock_guard<std::mutex> lock(writeMutex);
  // Standard output gone: nobody is left to tell.
  (void)platform::WriteStandardOutput(line);
}

}  // namespace rilko
