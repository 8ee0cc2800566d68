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
#include <vector>

#include "plugin/form_descriptor.h"

namespace plugin {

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

}  // namespace plugin
