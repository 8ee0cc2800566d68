#pragma once
// The settings form of the Sur-Gard plugin. Which controls it holds follows
// the submitted connection method and mode (network client, network server
// or serial port); the line-number rule follows the compatibility.
//
// Thread safety: pure functions apart from the port list, which is read
// afresh on every call; logging is thread-safe.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/form/form_descriptor.h"
#include "types/protocol_config.h"

namespace tavisk {

// Receiver numbers: exactly 2 digits.
inline constexpr std::string_view kReciverNumPattern = "/^[0-9]{2}$/";
inline constexpr std::string_view kDefaultReciverNum = "01";
// The listen address shown for the server mode.
inline constexpr std::string_view kServerAddress = "0.0.0.0";

// The line-number rule of one compatibility: pattern, message/help text and
// the value shown in place of a refused submission. "MLR2" and "" take 1
// digit, "MLR2000" 3 digits; any other compatibility has no rule.
struct LineNumRule {
  std::string pattern;
  std::string message;
  std::string fallback;
};
[[nodiscard]] LineNumRule LineNumRuleFor(std::string_view compatibility);

// Lists the machine's serial port names. Returns false with `*error` set
// when the list cannot be read.
using PortLister = std::function<bool(std::vector<std::string>* names, std::string* error)>;
// The system's serial ports (platform::ListSerialPorts).
[[nodiscard]] PortLister SystemPortLister();

// The port names from `lister`, with the slow record "find coms:[a b] ". On
// failure the error record "GetPortsList fail, err:<reason>" and no names.
[[nodiscard]] std::vector<std::string> getComPorts(const PortLister& lister);

// The controls in form order. `submittedText` is the submitted JSON,
// `submitted` the same decoded, `current` the plugin's current settings;
// `ports` is consulted only for the serial form; an empty lister leaves the
// port control without choices and logs nothing.
[[nodiscard]] std::vector<form::ControlParam> BuildTaviskControls(
    std::string_view submittedText, const types::TaviskProtocolConfig& submitted,
    const types::TaviskProtocolConfig& current, const PortLister& ports);

// The JSON list of the controls, or nullopt with `*error` "marshal paramRet
// fail" when it cannot be encoded.
[[nodiscard]] std::optional<std::string> BuildTaviskForm(
    std::string_view submittedText, const types::TaviskProtocolConfig& submitted,
    const types::TaviskProtocolConfig& current, const PortLister& ports, std::string* error);

}  // namespace tavisk
