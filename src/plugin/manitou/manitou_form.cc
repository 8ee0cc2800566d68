#include "plugin/manitou/manitou_form.h"

#include "plugin/form_controls.h"
#include "types/json.h"

namespace manitou {
namespace {

using plugin::ControlParam;
using plugin::FormLabel;
using plugin::MergedValue;
using Config = types::ManitouProtocolConfig;

std::string L(int key) { return std::string(FormLabel(key)); }

ControlParam getLineNumberControl(std::string_view text, const Config& submitted,
                                  const Config& current) {
  plugin::ControlInfo info = plugin::MakeInfo(
      plugin::layout::kInput, "lineNum",
      plugin::CheckedValue(text, "lineNum", submitted.LineNum, current.LineNum, kLineNumPattern,
                           kDefaultLineNum));
  info.placeholder = L(2001);
  return plugin::MakeControl("numberInput", L(1011), true, L(2009),
                             {plugin::PatternRuleInfo(false, L(2001), std::string(kLineNumPattern))},
                             {std::move(info)});
}

}  // namespace

std::vector<ControlParam> BuildManitouControls(std::string_view text, const Config& submitted,
                                               const Config& current) {
  // Only the network client is offered: method and mode are fixed. The
  // secondary receiver's rules follow what was submitted, not what is shown.
  const bool secondary = submitted.SecondaryEnable;
  std::vector<ControlParam> controls;
  controls.push_back(plugin::ModeControl(1, {{int64_t{1}, L(1016)}}, false, false));
  controls.push_back(plugin::TransforwardModeControl(0, {{int64_t{0}, L(1018)}}, false));
  controls.push_back(plugin::ConnectionTypeControl(
      MergedValue(text, "connectionType", submitted.ConnectionType, current.ConnectionType)));
  controls.push_back(
      plugin::AddressControl(MergedValue(text, "address", submitted.Address, current.Address), false));
  controls.push_back(plugin::PortControl(MergedValue(text, "port", submitted.Port, current.Port)));
  controls.push_back(plugin::SecondaryEnableControl(
      MergedValue(text, "secondaryEnable", submitted.SecondaryEnable, current.SecondaryEnable)));
  controls.push_back(plugin::SecondaryAddressControl(
      MergedValue(text, "secondaryAddress", submitted.SecondaryAddress, current.SecondaryAddress),
      secondary, !secondary));
  controls.push_back(plugin::SecondaryPortControl(
      MergedValue(text, "secondaryPort", submitted.SecondaryPort, current.SecondaryPort), secondary,
      !secondary));
  controls.push_back(getLineNumberControl(text, submitted, current));
  controls.push_back(plugin::RetransmissionTimesControl(MergedValue(
      text, "retransmissionTimes", submitted.RetransmissionTimes, current.RetransmissionTimes)));
  controls.push_back(plugin::ResponseTimeoutControl(
      MergedValue(text, "responseTimeout", submitted.ResponseTimeout, current.ResponseTimeout)));
  controls.push_back(plugin::HeartbeatEnableControl(
      MergedValue(text, "heartbeatEnable", submitted.HeartbeatEnable, current.HeartbeatEnable)));
  controls.push_back(
      plugin::IntervalControl(MergedValue(text, "interval", submitted.Interval, current.Interval)));
  return controls;
}

std::optional<std::string> BuildManitouForm(std::string_view text, const Config& submitted,
                                            const Config& current, std::string* error) {
  std::vector<ControlParam> controls = BuildManitouControls(text, submitted, current);
  std::string settings;
  std::string ignored;
  (void)types::json::Encode(submitted, &settings, &ignored);
  return plugin::AssembleParams(controls, settings, {}, error);
}

}  // namespace manitou
