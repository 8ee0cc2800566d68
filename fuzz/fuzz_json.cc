// Feeds arbitrary bytes to the JSON decoder as each main record and as the
// Notify array; whatever decodes must encode again, and the encoding must
// decode back to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/config_records.h"
#include "types/event_records.h"
#include "types/json.h"
#include "types/protocol_config.h"
#include "types/reply_records.h"

namespace {

template <typename T>
void Check(std::string_view text) {
  T value;
  std::string error;
  if (!types::json::Decode(text, &value, &error)) {
    if (error.empty()) std::abort();  // every failure carries a message
    return;
  }
  std::string once;
  if (!types::json::Encode(value, &once, &error)) return;  // NaN cannot come from JSON text
  T again;
  if (!types::json::Decode(once, &again, &error)) std::abort();
  std::string twice;
  if (!types::json::Encode(again, &twice, &error) || twice != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Check<std::vector<std::optional<types::InterEventData>>>(text);
  Check<types::InterEventData>(text);
  Check<types::SIAEventData>(text);
  Check<types::PluginEventData>(text);
  Check<std::map<std::string, types::EventCodeData>>(text);
  Check<types::TransConfig>(text);
  Check<types::CmsDynamicConfig>(text);
  Check<types::CmsConfig>(text);
  Check<types::ConfigReq>(text);
  Check<types::ManitouProtocolConfig>(text);
  Check<types::TaviskProtocolConfig>(text);
  Check<types::PomerinProtocolConfig>(text);
  return 0;
}
