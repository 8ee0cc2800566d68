#include "plugin/event_text.h"

#include <charconv>
#include <optional>

#include "types/json.h"

namespace plugin {

bool IsConverterRaised(std::string_view deviceId) {
  return deviceId == "Cloud" || deviceId == "Converter" || deviceId == "Converter_Primary" ||
         deviceId == "Converter_Secondary";
}

std::string AccountFor(std::string_view deviceId, std::string_view cmsAccount) {
  if (deviceId.empty() || IsConverterRaised(deviceId)) return std::string(cmsAccount);
  return std::string(deviceId);
}

std::string EventSummary(const types::PluginEventData& e) {
  const types::SIAEventData& s = e.SIAEvent;
  std::string channel, area, error;
  if (!types::json::Encode(s.ChannelInfo, &channel, &error)) channel = "invaild ChannelInfo";
  if (!types::json::Encode(s.AreaInfo, &area, &error)) area = "invaild AreaInfo";
  auto textOf = [](const std::optional<std::string>& text) -> std::string_view {
    return text ? std::string_view(*text) : std::string_view();
  };
  std::string_view alarmId;
  int64_t step = 0, urlState = 0;
  if (s.URLInfo) {
    alarmId = textOf(s.URLInfo->AlarmId);
    step = s.URLInfo->Step.value_or(0);
    urlState = s.URLInfo->URLState.value_or(0);
  }
  // Twelve values joined by commas, written directly (this runs for every
  // forwarded event when the slow log is on).
  std::string out;
  out.reserve(160 + e.DeviceId.size() + s.MessageData.size() + channel.size() + area.size());
  auto text = [&out](std::string_view value) { out.append(value).push_back(','); };
  auto number = [&out](int64_t value) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, r.ptr).push_back(',');
  };
  text(e.DeviceId);
  number(e.InitTime);
  number(s.RealUTC.value_or(0));
  number(s.Format);
  text(s.MessageData);
  text(textOf(s.EventType));
  text(textOf(s.Description));
  text(channel);
  text(area);
  text(alarmId);
  number(step);
  number(urlState);
  out.pop_back();
  return out;
}

}  // namespace plugin
