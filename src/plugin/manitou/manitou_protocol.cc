#include "plugin/manitou/manitou_protocol.h"

#include <chrono>

#include "common/applog.h"
#include "plugin/manitou/manitou_form.h"

namespace manitou {

int ManitouProtocol::handleEvent(Plugin& plugin, types::InterEventData& event) {
  if (plugin.isCurrentStateStopOrRest()) {
    applog::Error("plugin stoped, not handle event:{}", event.Key.value_or(""));
  }
  return 0;
}

void ManitouProtocol::HeartbeatTask(Plugin& plugin, std::stop_token stop) {
  while (plugin.waitWhileWorking(std::chrono::seconds(1), stop)) {
  }
}

rilko::CallResult ManitouProtocol::parserProtocolParams(Plugin&, const std::string& text,
                                                        const Config& submitted, const Config& current) {
  std::string error;
  std::optional<std::string> form = BuildManitouForm(text, submitted, current, &error);
  if (!form) return {"", error};
  return {std::move(*form), ""};
}

}  // namespace manitou
