#pragma once
// The form controls the three plugins have in common (connection method and
// mode, connection type, primary and secondary receiver, retransmission,
// response time-out, heartbeat), built from the values to show and the
// conditions each plugin decides. Each returns one complete descriptor with
// its texts from the form-label table.
//
// Thread safety: pure functions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/form/form_descriptor.h"

namespace form {

// "radio" "Connection Method", no colon, required false.
[[nodiscard]] ControlParam ModeControl(int64_t value, std::vector<Option> options, bool related,
                                       bool disabled);
// "radio" "Connection Mode", no colon, required false.
[[nodiscard]] ControlParam TransforwardModeControl(int64_t value, std::vector<Option> options,
                                                   bool related);
// "radio" "Connection Type": long or short connection.
[[nodiscard]] ControlParam ConnectionTypeControl(int64_t value);
// "textInput" "Address": required, at most 64 characters.
[[nodiscard]] ControlParam AddressControl(std::string value, bool disabled);
// "numberInput" "Port": required, 1 to 65535.
[[nodiscard]] ControlParam PortControl(int64_t value);
// "checkbox" "Alternative CMS"; related.
[[nodiscard]] ControlParam SecondaryEnableControl(bool value);
// The secondary receiver's address and port; `required` goes into every rule.
[[nodiscard]] ControlParam SecondaryAddressControl(std::string value, bool required, bool disabled);
[[nodiscard]] ControlParam SecondaryPortControl(int64_t value, bool required, bool disabled);
// "select" "Max Retransmission Times": Always (-1), 3, 5, 10, 20.
[[nodiscard]] ControlParam RetransmissionTimesControl(int64_t value);
// "numberInput" "Response Timeout": 5 to 60 seconds.
[[nodiscard]] ControlParam ResponseTimeoutControl(int64_t value);
// "radio" "Send Heartbeat": Yes / No.
[[nodiscard]] ControlParam HeartbeatEnableControl(bool value);
// "numberInput" "Heartbeat": 30 to 86400 seconds; never disabled.
[[nodiscard]] ControlParam IntervalControl(int64_t value);

// The controls below take the submitted JSON text, the submitted settings and
// the current settings of any plugin record with the fields they name; each
// control shows its merged value (MergedValue).

// For the plugins that offer only the network client: the fixed method
// (1 "Network") and mode (0 "Client"), then the connection type, the primary
// receiver and the secondary receiver, whose rules and disabled state follow
// the submitted switch rather than the shown one.
template <typename Config>
void AppendNetworkClientControls(std::string_view text, const Config& submitted, const Config& current,
                                 std::vector<ControlParam>* controls) {
  const bool secondary = submitted.SecondaryEnable;
  controls->push_back(ModeControl(1, {{int64_t{1}, std::string(FormLabel(1016))}}, false, false));
  controls->push_back(TransforwardModeControl(0, {{int64_t{0}, std::string(FormLabel(1018))}}, false));
  controls->push_back(ConnectionTypeControl(
      MergedValue(text, "connectionType", submitted.ConnectionType, current.ConnectionType)));
  controls->push_back(
      AddressControl(MergedValue(text, "address", submitted.Address, current.Address), false));
  controls->push_back(PortControl(MergedValue(text, "port", submitted.Port, current.Port)));
  controls->push_back(SecondaryEnableControl(
      MergedValue(text, "secondaryEnable", submitted.SecondaryEnable, current.SecondaryEnable)));
  controls->push_back(SecondaryAddressControl(
      MergedValue(text, "secondaryAddress", submitted.SecondaryAddress, current.SecondaryAddress),
      secondary, !secondary));
  controls->push_back(SecondaryPortControl(
      MergedValue(text, "secondaryPort", submitted.SecondaryPort, current.SecondaryPort), secondary,
      !secondary));
}

// The closing controls of every form: retransmission times, response
// time-out, heartbeat switch and interval.
template <typename Config>
void AppendRetryAndHeartbeatControls(std::string_view text, const Config& submitted,
                                     const Config& current, std::vector<ControlParam>* controls) {
  controls->push_back(RetransmissionTimesControl(MergedValue(
      text, "retransmissionTimes", submitted.RetransmissionTimes, current.RetransmissionTimes)));
  controls->push_back(ResponseTimeoutControl(
      MergedValue(text, "responseTimeout", submitted.ResponseTimeout, current.ResponseTimeout)));
  controls->push_back(HeartbeatEnableControl(
      MergedValue(text, "heartbeatEnable", submitted.HeartbeatEnable, current.HeartbeatEnable)));
  controls->push_back(IntervalControl(MergedValue(text, "interval", submitted.Interval, current.Interval)));
}

}  // namespace form
