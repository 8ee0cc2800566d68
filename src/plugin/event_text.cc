#include "plugin/event_text.h"

#include <fmt/format.h>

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
  std::string alarmId;
  int64_t step = 0, urlState = 0;
  if (s.URLInfo) {
    alarmId = s.URLInfo->AlarmId.value_or("");
    step = s.URLInfo->Step.value_or(0);
    urlState = s.URLInfo->URLState.value_or(0);
  }
  return fmt::format("{},{},{},{},{},{},{},{},{},{},{},{}", e.DeviceId, e.InitTime,
                     s.RealUTC.value_or(0), s.Format, s.MessageData, s.EventType.value_or(""),
                     s.Description.value_or(""), channel, area, alarmId, step, urlState);
}

}  // namespace plugin
