// WriteLine: the "qx_converter: <key>: <value>" lines on standard output.

#include <array>
#include <mutex>
#include <string_view>

#include "platform/standard_output.h"
#include "rpc/server.h"

namespace rilko {

void WriteLine(std::string_view key, std::string_view value) {
  // The label stays fixed whatever -rilko:prefix says: the converter service
  // matches on it.
  static constexpr std::string_view kLabel = "qx_converter: ";
  static constexpr std::string_view kSeparator = ": ";
  static constexpr std::string_view kEnd = "\n";
  // The parts go out with one gathering write, without being copied into one
  // line first.
  const std::array<std::string_view, 5> parts = {kLabel, key, kSeparator, value, kEnd};
  // One write call per line normally; the lock keeps a rare short write from
  // letting another line in between.
  static std::mutex writeMutex;
  std::lock_guard<std::mutex> lock(writeMutex);
  // Standard output gone: nobody is left to tell.
  (void)platform::WriteStandardOutputParts(parts);
}

}  // namespace rilko
