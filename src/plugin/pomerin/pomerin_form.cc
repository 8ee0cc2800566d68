/*
 * Builds the settings form of the pomerin plugin. Each control takes its value from the submitted
 * text, the submitted config and the current config through form helpers such as MergedValue and
 * CheckedValue. BuildPomerinControls fixes the order of the controls, putting the shared network,
 * retry and heartbeat groups around the plugin's own. BuildPomerinForm then assembles the controls
 * with a JSON copy of the submitted settings from which the encryption key has been removed.
 */
#include "plugin/pomerin/pomerin_form.h"

#include <utility>

#include "plugin/form/form_controls.h"
#include "types/json.h"

namespace pomerin {
namespace {

using form::ControlInfo;
using form::ControlParam;
using form::MakeControl;
using form::MakeInfo;
using form::MergedValue;
namespace layout = form::layout;
using Config = types::PomerinProtocolConfig;

// Label text for a numeric key, copied into an owned string.
std::string L(int key) { return std::string(form::FormLabel(key)); }

// One pattern rule shared by the receiver-number and line-number controls.
form::Rule ReciverLineNumRuleInfo() {
  return form::PatternRuleInfo(false, L(2005), std::string(kReciverLineNumPattern));
}

ControlParam getIDTokenControl(std::string_view text, const Config& submitted, const Config& current) {
  ControlInfo info = MakeInfo(layout::kSelectFull, "idToken",
                              MergedValue(text, "idToken", submitted.IDToken, current.IDToken));
  // The two ID-token choices offered: DCS and ContactID.
  info.option = {{std::string("DCS"), L(3000)}, {std::string("ContactID"), L(3001)}};
  return MakeControl("select", L(1000), true, "", {form::RequiredMessageRuleInfo(true, L(2000))},
                     {std::move(info)});
}

ControlParam getEncyptionTypeControl(const std::string& type) {
  ControlInfo info = MakeInfo(layout::kChoice, "encryptionType", type);
  // Marked related, and given the merged type so that the key control's disabled state agrees with
  // it.
  info.related = true;
  info.option = {{std::string("None"), L(3002)}, {std::string("AES"), L(3003)}};
  return MakeControl("select", L(1008), true, "", {form::RequiredRuleInfo(false)}, {std::move(info)});
}

ControlParam getEncryptionKeyControl(std::string_view text, const Config& submitted,
                                     const Config& current, const std::string& type) {
  ControlInfo info =
      MakeInfo(layout::kInput, "encryptionKey",
               MergedValue(text, "encryptionKey", submitted.EncryptionKey, current.EncryptionKey));
  info.placeholder = L(2001);
  // Disabled only when the type is exactly "None"; any other value enables the key input.
  info.disabled = type == "None";
  return MakeControl("passwordInput", L(1009), true, "",
                     {form::PatternRuleInfo(false, L(2004), std::string(kEncryptionKeyPattern))},
                     {std::move(info)});
}

// One control, two records: the number and the switch that enables it.
ControlParam getReceiverNumberControl(std::string_view text, const Config& submitted,
                                      const Config& current) {
  const bool enabled =
      MergedValue(text, "reciverNumEnable", submitted.ReciverNumEnable, current.ReciverNumEnable);
  ControlInfo number = MakeInfo(
      layout::kInputRightText, "reciverNum",
      form::CheckedValue(text, "reciverNum", submitted.ReciverNum, current.ReciverNum,
                           kReciverLineNumPattern, kDefaultReciverLineNum));
  number.placeholder = L(2001);
  // The merged switch value drives whether the number input is disabled.
  number.disabled = !enabled;
  ControlInfo toggle = MakeInfo(layout::kInputRightText, "reciverNumEnable", enabled);
  toggle.related = true;
  toggle.rightText = L(1024);
  return MakeControl("enableInput", L(1010), false, L(2005), {ReciverLineNumRuleInfo()},
                     {std::move(number), std::move(toggle)});
}

ControlParam getLineNumberControl(std::string_view text, const Config& submitted, const Config& current) {
  ControlInfo info =
      MakeInfo(layout::kInput, "lineNum",
               form::CheckedValue(text, "lineNum", submitted.LineNum, current.LineNum,
                                    kReciverLineNumPattern, kDefaultReciverLineNum));
  info.placeholder = L(2001);
  return MakeControl("textInput", L(1011), true, L(2005), {ReciverLineNumRuleInfo()}, {std::move(info)});
}

}  // namespace

std::vector<ControlParam> BuildPomerinControls(std::string_view text, const Config& submitted,
                                               const Config& current) {
  // Only the network client is offered: method and mode are fixed.
  const std::string& encryptionType =
      MergedValue(text, "encryptionType", submitted.EncryptionType, current.EncryptionType);
  std::vector<ControlParam> controls;
  controls.push_back(getIDTokenControl(text, submitted, current));
  form::AppendNetworkClientControls(text, submitted, current, &controls);
  controls.push_back(getEncyptionTypeControl(encryptionType));
  controls.push_back(getEncryptionKeyControl(text, submitted, current, encryptionType));
  controls.push_back(getReceiverNumberControl(text, submitted, current));
  controls.push_back(getLineNumberControl(text, submitted, current));
  form::AppendRetryAndHeartbeatControls(text, submitted, current, &controls);
  return controls;
}

std::optional<std::string> BuildPomerinForm(std::string_view text, const Config& submitted,
                                            const Config& current, std::string* error) {
  // Controls are appended in the order they should appear in the form.
  std::vector<ControlParam> controls = BuildPomerinControls(text, submitted, current);
  Config logged = submitted;
  // The key is cleared in a copy, so the encoded settings never carry it; Encode's result is not
  // checked.
  logged.EncryptionKey.clear();
  std::string settings;
  std::string ignored;
  (void)types::json::Encode(logged, &settings, &ignored);
  // The encryption key field is also listed as hidden when the form parameters are assembled.
  static constexpr std::string_view kHidden[] = {"encryptionKey"};
  return form::AssembleParams(controls, settings, kHidden, error);
}

}  // namespace pomerin
