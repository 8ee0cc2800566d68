#pragma once
// The steps every plugin's alarm run takes alike: the stop check, the event
// filter, the "sending"/"reply" notices of the event, and waiting while the
// plugin works. A plugin's run derives from it and adds how its message is
// built, sent and acknowledged.
//
// Thread safety: one run per send, used by the sending thread only; the
// protocol, plugin and event must outlive it.

#include <chrono>
#include <string>
#include <string_view>

#include "plugin/notices.h"
#include "plugin/plugin_object.h"
#include "plugin/send_loop.h"
#include "types/event_records.h"

namespace plugin {

// `Protocol` has isEventFiltered(PluginObject<Config>&, const PluginEventData&).
template <typename Protocol, typename Config>
class EventSendRun : public SendRun {
 public:
  EventSendRun(Protocol& protocol, PluginObject<Config>& plugin, const types::PluginEventData& event)
      : protocol_(protocol),
        plugin_(plugin),
        event_(event),
        eventName_(event.SIAEvent.Description.value_or("")) {}

  bool Stopped() override { return plugin_.isCurrentStateStopOrRest(); }
  bool Filtered() override { return protocol_.isEventFiltered(plugin_, event_); }
  void Notice(NoticeStatus status, std::string_view code, std::string_view content) override {
    MakeRealtimeMsg(status, event_.DeviceId, eventName_, code, content);
  }
  bool Wait(std::chrono::milliseconds duration) override { return plugin_.waitWhileWorking(duration); }

 protected:
  Protocol& protocol_;
  PluginObject<Config>& plugin_;
  const types::PluginEventData& event_;
  const std::string eventName_;
};

}  // namespace plugin
