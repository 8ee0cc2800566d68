/*
 * Builds the connection, receiver, retransmission and heartbeat controls that the plugins share.
 * Each public function makes one ControlInfo record with a key layout, settings key and shown
 * value. It then sets that control's flags, options, suffix or placeholder, and passes the record
 * to Control. Control wraps it into a ControlParam with a single record. The label, help and
 * messages come from the form-label table, and the rules are chosen per control: required,
 * required-with-message, integer range or maximum text length.
 */
#include "plugin/form/form_controls.h"

#include <utility>

namespace form {
namespace {

// Copies the table text into an owned string; a key the table lacks gives an empty label rather
// than failing.
std::string L(int key) { return std::string(FormLabel(key)); }

ControlInfo Info(InfoLayout layout, std::string prop, FormValue value) {
  return MakeInfo(layout, std::move(prop), std::move(value));
}

// MakeControl takes ruleProp from the first record, so with exactly one record the rules always
// apply to this record's prop.
ControlParam Control(std::string type, int label, bool colon, std::string help,
                     std::vector<Rule> rules, ControlInfo info) {
  std::vector<ControlInfo> infos;
  infos.push_back(std::move(info));
  return MakeControl(std::move(type), L(label), colon, std::move(help), std::move(rules),
                     std::move(infos));
}

}  // namespace

ControlParam ModeControl(int64_t value, std::vector<Option> options, bool related, bool disabled) {
  ControlInfo info = Info(layout::kRadioFull, "mode", value);
  info.related = related;
  info.disabled = disabled;
  info.option = std::move(options);
  // Only a "required: false" rule, so the client never demands a choice here; label 1002 is
  // "Connection Method".
  return Control("radio", 1002, false, "", {RequiredRuleInfo(false)}, std::move(info));
}

ControlParam TransforwardModeControl(int64_t value, std::vector<Option> options, bool related) {
  ControlInfo info = Info(layout::kRadioFull, "transforwardMode", value);
  info.related = related;
  info.option = std::move(options);
  return Control("radio", 1003, false, "", {RequiredRuleInfo(false)}, std::move(info));
}

ControlParam ConnectionTypeControl(int64_t value) {
  ControlInfo info = Info(layout::kChoice, "connectionType", value);
  // Values 0 and 1 are shown as "Long Connection" and "Short Connection".
  info.option = {{int64_t{0}, L(1020)}, {int64_t{1}, L(1021)}};
  return Control("radio", 1004, false, "", {RequiredRuleInfo(false)}, std::move(info));
}

ControlParam AddressControl(std::string value, bool disabled) {
  ControlInfo info = Info(layout::kInput, "address", std::move(value));
  info.disabled = disabled;
  info.placeholder = L(2001);
  // Help text and required message are both "IP/Domain name"; the second rule limits the text to
  // 64 characters.
  return Control("textInput", 1005, true, L(2002),
                 {RequiredMessageRuleInfo(true, L(2002)), MaxTextLenRuleInfo(64)}, std::move(info));
}

ControlParam PortControl(int64_t value) {
  ControlInfo info = Info(layout::kInput, "port", value);
  info.placeholder = L(2001);
  // The range rule is also required and carries the "1~65535" text as its message.
  return Control("numberInput", 1006, true, L(2003),
                 {RequiredMessageRuleInfo(true, L(2003)), NumberRuleInfo(true, 1, 65535, L(2003))},
                 std::move(info));
}

ControlParam SecondaryEnableControl(bool value) {
  ControlInfo info = Info(layout::kSwitch, "secondaryEnable", value);
  info.related = true;
  return Control("checkbox", 1007, true, "", {RequiredRuleInfo(false)}, std::move(info));
}

ControlParam SecondaryAddressControl(std::string value, bool required, bool disabled) {
  ControlInfo info = Info(layout::kInput, "secondaryAddress", std::move(value));
  info.disabled = disabled;
  info.placeholder = L(2001);
  // Same label and help as the primary address. `required` and `disabled` are separate arguments;
  // the shared template passes `secondary` and `!secondary`, so a switched-off secondary is greyed
  // and not demanded.
  return Control("textInput", 1005, true, L(2002),
                 {RequiredMessageRuleInfo(required, L(2002)), MaxTextLenRuleInfo(64)},
                 std::move(info));
}

ControlParam SecondaryPortControl(int64_t value, bool required, bool disabled) {
  ControlInfo info = Info(layout::kInput, "secondaryPort", value);
  info.disabled = disabled;
  info.placeholder = L(2001);
  // `required` goes into both rules, so with the secondary off the range 1 to 65535 is still sent
  // but not enforced as required.
  return Control("numberInput", 1006, true, L(2003),
                 {RequiredMessageRuleInfo(required, L(2003)),
                  NumberRuleInfo(required, 1, 65535, L(2003))},
                 std::move(info));
}

ControlParam RetransmissionTimesControl(int64_t value) {
  ControlInfo info = Info(layout::kSelectSuffix, "retransmissionTimes", value);
  // -1 is offered as "Always"; the others are literal counts.
  info.option = {{int64_t{-1}, L(3004)},
                 {int64_t{3}, "3"},
                 {int64_t{5}, "5"},
                 {int64_t{10}, "10"},
                 {int64_t{20}, "20"}};
  return Control("select", 1012, true, "", {RequiredRuleInfo(false)}, std::move(info));
}

ControlParam ResponseTimeoutControl(int64_t value) {
  ControlInfo info = Info(layout::kInput, "responseTimeout", value);
  info.suffix = L(1025);
  info.placeholder = L(2006);
  // Unlike the port, there is no separate required-message rule; the range rule alone carries
  // required true.
  return Control("numberInput", 1013, true, L(2006), {NumberRuleInfo(true, 5, 60, L(2006))},
                 std::move(info));
}

ControlParam HeartbeatEnableControl(bool value) {
  ControlInfo info = Info(layout::kSelect, "heartbeatEnable", value);
  // Option values are bools, so they are written as JSON true/false rather than numbers.
  info.option = {{true, L(1022)}, {false, L(1023)}};
  return Control("radio", 1014, true, "", {RequiredRuleInfo(false)}, std::move(info));
}

ControlParam IntervalControl(int64_t value) {
  // The layout includes rightText, which stays empty here and is written as "".
  ControlInfo info = Info(layout::kInputRightText, "interval", value);
  info.suffix = L(1025);
  info.placeholder = L(2007);
  // The help shows "30~86400", while a failed check shows the longer 2008 sentence.
  return Control("numberInput", 1015, true, L(2007), {NumberRuleInfo(true, 30, 86400, L(2008))},
                 std::move(info));
}

}  // namespace form
