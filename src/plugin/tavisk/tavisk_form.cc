/*
 * Builds the Sur-Gard settings form as a list of control descriptors and encodes it together with
 * the submitted settings. BuildTaviskControls decides which controls appear from the submitted
 * mode and transforwardMode alone, while each control's shown value merges the submitted JSON text
 * with the current settings through MergedValue or CheckedValue. Serial-port choices come from a
 * PortLister called afresh on each build, and a listing failure is logged and yields no choices.
 * BuildTaviskForm passes the controls and the re-encoded submitted settings to
 * form::AssembleParams, which produces the JSON or the error.
 */
#include "plugin/tavisk/tavisk_form.h"

#include <exception>
#include <utility>

#include "common/applog.h"
#include "platform/serial_port.h"
#include "plugin/form/form_controls.h"
#include "types/json.h"

namespace tavisk {
namespace {

using form::ControlInfo;
using form::ControlParam;
using form::MakeControl;
using form::MakeInfo;
using form::MergedValue;
using form::Option;
namespace layout = form::layout;
using Config = types::TaviskProtocolConfig;

// Looks up a form label by its key and copies it into an owned string for the control descriptors.
std::string L(int key) { return std::string(form::FormLabel(key)); }

// The serial settings all share one rule: a choice must be made.
ControlParam SerialSelect(int label, ControlInfo info) {
  // Every serial select is marked required, with the text of label 2001 as its required message.
  return MakeControl("select", L(label), true, "", {form::RequiredMessageRuleInfo(true, L(2001))},
                     {std::move(info)});
}

ControlParam getCompatibilityControl(const std::string& compatibility) {
  ControlInfo info = MakeInfo(layout::kSelectFull, "compatibility", compatibility);
  // Flagged related; the line-number rule further down depends on this value.
  info.related = true;
  info.option = {{std::string("MLR2"), L(3005)}, {std::string("MLR2000"), L(3006)}};
  return MakeControl("select", L(1001), true, "", {form::RequiredRuleInfo(true)}, {std::move(info)});
}

ControlParam getReceiverNumberControl(std::string_view text, const Config& submitted,
                                      const Config& current) {
  // CheckedValue weighs the submitted and current receiver numbers against the two-digit pattern,
  // with "01" as the fallback.
  ControlInfo info = MakeInfo(layout::kInputNoSuffix, "reciverNum",
                              form::CheckedValue(text, "reciverNum", submitted.ReciverNum,
                                                   current.ReciverNum, kReciverNumPattern,
                                                   kDefaultReciverNum));
  info.placeholder = L(2001);
  // The receiver number is not marked required; only the pattern rule constrains it.
  return MakeControl("textInput", L(1010), false, L(2010),
                     {form::PatternRuleInfo(false, L(2010), std::string(kReciverNumPattern))},
                     {std::move(info)});
}

ControlParam getLineNumberControl(std::string_view text, const Config& submitted, const Config& current,
                                  const std::string& compatibility) {
  // For an unknown compatibility the rule is empty, so pattern, message and fallback are all
  // blank.
  LineNumRule rule = LineNumRuleFor(compatibility);
  ControlInfo info = MakeInfo(layout::kInput, "lineNum",
                              form::CheckedValue(text, "lineNum", submitted.LineNum, current.LineNum,
                                                   rule.pattern, rule.fallback));
  info.placeholder = L(2001);
  return MakeControl("textInput", L(1011), true, rule.message,
                     {form::PatternRuleInfo(false, rule.message, rule.pattern)}, {std::move(info)});
}

ControlParam getSerialPortControl(const std::string& value, const PortLister& ports) {
  ControlInfo info = MakeInfo(layout::kSelect, "serialPort", value);
  // Without a lister the list is not read (and not logged).
  if (ports) {
    // Each port name serves as both the option value and its shown text.
    for (std::string& name : getComPorts(ports)) info.option.push_back({name, name});
  }
  info.emptyOptionAsArray = true;
  return SerialSelect(1026, std::move(info));
}

ControlParam getSerialBaudRateControl(int64_t value) {
  ControlInfo info = MakeInfo(layout::kSelect, "serialBaudRate", value);
  // Baud rates are offered as numeric values, each with its decimal text as the label.
  for (int64_t rate : {110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200}) {
    info.option.push_back({rate, std::to_string(rate)});
  }
  return SerialSelect(1027, std::move(info));
}

ControlParam getSerialDataBitsControl(int64_t value) {
  ControlInfo info = MakeInfo(layout::kSelect, "serialDataBits", value);
  for (int64_t bits : {5, 6, 7, 8}) info.option.push_back({bits, std::to_string(bits)});
  return SerialSelect(1028, std::move(info));
}

ControlParam getSerialStopBitsControl(float value) {
  ControlInfo info = MakeInfo(layout::kSelect, "serialStopBits", value);
  // Stop bits are floats so that 1.5 can be offered; 1.5 is exact in binary, so equality tests
  // against 1.5f hold.
  info.option = {{1.0f, "1"}, {1.5f, "1.5"}, {2.0f, "2"}};
  return SerialSelect(1029, std::move(info));
}

ControlParam getSerialParityControl(const std::string& value) {
  ControlInfo info = MakeInfo(layout::kSelect, "serialParity", value);
  // Parity values are stored as these fixed words; only the shown texts come from the label table.
  info.option = {{std::string("None"), L(3007)},
                 {std::string("Odd"), L(3008)},
                 {std::string("Even"), L(3009)},
                 {std::string("Mark"), L(3010)},
                 {std::string("Space"), L(3011)}};
  return SerialSelect(1030, std::move(info));
}

ControlParam getRecvComHeartbeatAckControl(bool value) {
  ControlInfo info = MakeInfo(layout::kCheckRightText, "recvComHeartbeatAck", value);
  info.rightText = L(1031);
  // The checkbox carries its text on the right; its label is a single blank.
  return MakeControl("checkbox", " ", false, "", {form::RequiredRuleInfo(false)}, {std::move(info)});
}

// Joins names with single spaces inside brackets, e.g. {"COM1", "COM3"} becomes "[COM1 COM3]"; an
// empty list gives "[]".
std::string GoList(const std::vector<std::string>& names) {
  std::string text = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) text += ' ';
    text += names[i];
  }
  return text + "]";
}

}  // namespace

LineNumRule LineNumRuleFor(std::string_view compatibility) {
  // An empty compatibility gets the same one-digit rule as MLR2.
  if (compatibility == "MLR2" || compatibility.empty()) return {"/^[0-9]{1}$/", L(2011), "1"};
  if (compatibility == "MLR2000") return {"/^[0-9]{3}$/", L(2012), "001"};
  return {};
}

PortLister SystemPortLister() {
  return [](std::vector<std::string>* names, std::string* error) {
    return platform::ListSerialPorts(names, error);
  };
}

std::vector<std::string> getComPorts(const PortLister& lister) {
  std::vector<std::string> names;
  std::string error;
  bool ok = false;
  try {
    // An empty lister counts as failure, and the short-circuit keeps it from being called.
    ok = lister && lister(&names, &error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  // On failure any names the lister already wrote are dropped.
  if (!ok) {
    applog::Error("GetPortsList fail, err:{}", error);
    return {};
  }
  applog::Slow("find coms:{} ", GoList(names));
  return names;
}

std::vector<ControlParam> BuildTaviskControls(std::string_view text, const Config& submitted,
                                              const Config& current, const PortLister& ports) {
  // The set of controls follows the submitted values alone (an absent key
  // counts as zero); the values shown are merged with the current settings.
  const int64_t mode = submitted.Mode;
  const int64_t transforwardMode = submitted.TransforwardMode;
  // Unlike mode, compatibility is merged with the current settings, so the line-number rule
  // follows the compatibility shown.
  const std::string& compatibility =
      MergedValue(text, "compatibility", submitted.Compatibility, current.Compatibility);
  // Tells an explicitly submitted transforwardMode apart from an absent key, which also decodes as
  // 0.
  const bool transforwardSubmitted = types::json::HasQuotedKey(text, "transforwardMode");

  std::vector<ControlParam> controls;
  controls.push_back(getCompatibilityControl(compatibility));
  // The last argument is true only for mode 1 with an explicitly submitted transforwardMode of 1.
  controls.push_back(form::ModeControl(
      MergedValue(text, "mode", submitted.Mode, current.Mode),
      {{int64_t{1}, L(1016)}, {int64_t{0}, L(1017)}}, true,
      mode == 1 && transforwardSubmitted && transforwardMode == 1));

  if (mode == 1) {
    controls.push_back(form::TransforwardModeControl(
        transforwardSubmitted ? transforwardMode : 0, {{int64_t{0}, L(1018)}, {int64_t{1}, L(1019)}},
        true));
    // transforwardMode 0 adds the primary and secondary link controls, 1 the server controls, and
    // any other value adds no link controls.
    if (transforwardMode == 0) {
      // Read from the submission only; shownSecondary below is the merged value.
      const bool secondary = submitted.SecondaryEnable;
      const bool shownSecondary =
          MergedValue(text, "secondaryEnable", submitted.SecondaryEnable, current.SecondaryEnable);
      controls.push_back(form::ConnectionTypeControl(
          MergedValue(text, "connectionType", submitted.ConnectionType, current.ConnectionType)));
      controls.push_back(form::AddressControl(
          MergedValue(text, "address", submitted.Address, current.Address), false));
      controls.push_back(form::PortControl(MergedValue(text, "port", submitted.Port, current.Port)));
      controls.push_back(form::SecondaryEnableControl(shownSecondary));
      // The address follows the shown switch, the port the submitted one.
      controls.push_back(form::SecondaryAddressControl(
          MergedValue(text, "secondaryAddress", submitted.SecondaryAddress, current.SecondaryAddress),
          secondary, !shownSecondary));
      // Example: if the submission omits secondaryEnable while the current settings have it on,
      // the address control gets (false, false) and the port control (false, true).
      controls.push_back(form::SecondaryPortControl(
          MergedValue(text, "secondaryPort", submitted.SecondaryPort, current.SecondaryPort), secondary,
          !secondary));
    } else if (transforwardMode == 1) {
      // The server listens on every interface.
      controls.push_back(form::AddressControl(std::string(kServerAddress), true));
      controls.push_back(form::PortControl(MergedValue(text, "port", submitted.Port, current.Port)));
    }
  } else if (mode == 0) {
    controls.push_back(getSerialPortControl(
        MergedValue(text, "serialPort", submitted.SerialPort, current.SerialPort), ports));
    controls.push_back(getSerialBaudRateControl(
        MergedValue(text, "serialBaudRate", submitted.SerialBaudRate, current.SerialBaudRate)));
    controls.push_back(getSerialDataBitsControl(
        MergedValue(text, "serialDataBits", submitted.SerialDataBits, current.SerialDataBits)));
    controls.push_back(getSerialStopBitsControl(
        MergedValue(text, "serialStopBits", submitted.SerialStopBits, current.SerialStopBits)));
    controls.push_back(getSerialParityControl(
        MergedValue(text, "serialParity", submitted.SerialParity, current.SerialParity)));
  }

  // Receiver number, line number, retry and heartbeat controls follow in every mode.
  controls.push_back(getReceiverNumberControl(text, submitted, current));
  controls.push_back(getLineNumberControl(text, submitted, current, compatibility));
  form::AppendRetryAndHeartbeatControls(text, submitted, current, &controls);
  if (mode == 0) {
    // The heartbeat-answer checkbox is offered only in serial mode.
    controls.push_back(getRecvComHeartbeatAckControl(MergedValue(
        text, "recvComHeartbeatAck", submitted.RecvComHeartbeatAck, current.RecvComHeartbeatAck)));
  }
  return controls;
}

std::optional<std::string> BuildTaviskForm(std::string_view text, const Config& submitted,
                                           const Config& current, const PortLister& ports,
                                           std::string* error) {
  std::vector<ControlParam> controls = BuildTaviskControls(text, submitted, current, ports);
  std::string settings;
  std::string ignored;
  (void)types::json::Encode(submitted, &settings, &ignored);
  // Only AssembleParams can fail here, and its error is passed back through *error.
  return form::AssembleParams(controls, settings, {}, error);
}

}  // namespace tavisk
