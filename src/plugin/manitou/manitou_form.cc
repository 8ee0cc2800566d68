/*
 * Builds the Manitou settings form from the submitted and current settings: the shared
 * network-client controls, then a line-number control, then the shared retry and heartbeat
 * controls. BuildManitouForm encodes the submitted settings and passes them with the controls to
 * the form assembler, which gives the JSON list or fails with an error text.
 */
#include "plugin/manitou/manitou_form.h"

#include "plugin/form/form_controls.h"
#include "types/json.h"

namespace manitou {
namespace {

using form::ControlParam;
using form::FormLabel;
using Config = types::ManitouProtocolConfig;

std::string L(int key) { return std::string(FormLabel(key)); }

ControlParam getLineNumberControl(std::string_view text, const Config& submitted,
                                  const Config& current) {
  // The shown value comes from CheckedValue, given the submitted text, both settings' line
  // numbers, the pattern, and the default "1" for a submitted value that fails it.
  form::ControlInfo info = form::MakeInfo(
      form::layout::kInput, "lineNum",
      form::CheckedValue(text, "lineNum", submitted.LineNum, current.LineNum, kLineNumPattern,
                           kDefaultLineNum));
  info.placeholder = L(2001);
  return form::MakeControl("numberInput", L(1011), true, L(2009),
                             {form::PatternRuleInfo(false, L(2001), std::string(kLineNumPattern))},
                             {std::move(info)});
}

}  // namespace

std::vector<ControlParam> BuildManitouControls(std::string_view text, const Config& submitted,
                                               const Config& current) {
  // Only the network client is offered: method and mode are fixed.
  std::vector<ControlParam> controls;
  form::AppendNetworkClientControls(text, submitted, current, &controls);
  controls.push_back(getLineNumberControl(text, submitted, current));
  form::AppendRetryAndHeartbeatControls(text, submitted, current, &controls);
  return controls;
}

std::optional<std::string> BuildManitouForm(std::string_view text, const Config& submitted,
                                            const Config& current, std::string* error) {
  std::vector<ControlParam> controls = BuildManitouControls(text, submitted, current);
  std::string settings;
  std::string ignored;
  (void)types::json::Encode(submitted, &settings, &ignored);
  return form::AssembleParams(controls, settings, {}, error);
}

}  // namespace manitou
