#include "plugin/event_text.h"

#include <algorithm>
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

void AppendEventSummary(std::string& out, const types::PluginEventData& e) {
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
  const std::string_view eventType = textOf(s.EventType);
  const std::string_view description = textOf(s.Description);

  // Twelve values joined by commas (this runs for every forwarded event when
  // the slow log is on): each is written with a comma after it through a
  // pointer into room for the longest text they can make; the last comma is
  // then cut off with the unused room.
  constexpr size_t kNumberRoom = 20;  // the digits and sign of any int64_t
  const size_t at = out.size();
  out.resize(at + e.DeviceId.size() + s.MessageData.size() + eventType.size() +
             description.size() + channel.size() + area.size() + alarmId.size() +
             5 * kNumberRoom + 12);
  char* p = out.data() + at;
  auto text = [&p](std::string_view value) {
    p = std::copy(value.begin(), value.end(), p);
    *p++ = ',';
  };
  auto number = [&p](int64_t value) {
    p = std::to_chars(p, p + kNumberRoom, value).ptr;
    *p++ = ',';
  };
  text(e.DeviceId);
  number(e.InitTime);
  number(s.RealUTC.value_or(0));
  number(s.Format);
  text(s.MessageData);
  text(eventType);
  text(description);
  text(channel);
  text(area);
  text(alarmId);
  number(step);
  number(urlState);
  out.resize(static_cast<size_t>(p - 1 - out.data()));
}

std::string EventSummary(const types::PluginEventData& e) {
  std::string out;
  AppendEventSummary(out, e);
  return out;
}

}  // namespace plugin
