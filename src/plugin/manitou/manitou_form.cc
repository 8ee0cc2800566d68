#include "plugin/manitou/manitou_form.h"

#include "plugin/form_controls.h"
#include "types/json.h"

namespace manitou {
namespace {

using plugin::ControlParam;
using plugin::FormLabel;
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
  // Only the network client is offered: method and mode are fixed.
  std::vector<ControlParam> controls;
  plugin::AppendNetworkClientControls(text, submitted, current, &controls);
  controls.push_back(getLineNumberControl(text, submitted, current));
  plugin::AppendRetryAndHeartbeatControls(text, submitted, current, &controls);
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
