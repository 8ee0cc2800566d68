// libFuzzer target: the redaction of a Config argument for its log record.
// Whatever arrives, it must return (no stack exhaustion, no escaping
// exception), and its text must be the placeholder or parse as JSON again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plugin/config_intake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view argument(reinterpret_cast<const char*>(data), size);
  const std::string logged = plugin::RedactConfigArgument(argument);
  if (logged == plugin::kUnreadableConfigPlaceholder) return 0;
  if (nlohmann::json::parse(logged, nullptr, false).is_discarded()) std::abort();
  return 0;
}
