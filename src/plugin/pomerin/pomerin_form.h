#pragma once
// The settings form of the DC-09 plugin: 17 controls filled from the
// submitted and the current settings (GetProtocolParams). The encryption key
// is shown in its (hidden-input) control but never written to the log.
//
// Thread safety: pure functions; logging is thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/form/form_descriptor.h"
#include "types/protocol_config.h"

namespace pomerin {

// Receiver and line numbers: 1 to 6 hexadecimal digits.
inline constexpr std::string_view kReciverLineNumPattern = "/^[0-9a-fA-F]{1,6}$/";
// Shown in place of a submitted receiver or line number that fails the pattern.
inline constexpr std::string_view kDefaultReciverLineNum = "0";
inline constexpr std::string_view kEncryptionKeyPattern = "/^[0-9a-fA-F]{32}$/";

// The controls in form order. `submittedText` is the submitted JSON,
// `submitted` the same decoded, `current` the plugin's current settings.
[[nodiscard]] std::vector<form::ControlParam> BuildPomerinControls(
    std::string_view submittedText, const types::PomerinProtocolConfig& submitted,
    const types::PomerinProtocolConfig& current);

// The JSON list of the controls, or nullopt with `*error` "marshal paramRet
// fail" when it cannot be encoded. Both log records leave the key's value out.
[[nodiscard]] std::optional<std::string> BuildPomerinForm(
    std::string_view submittedText, const types::PomerinProtocolConfig& submitted,
    const types::PomerinProtocolConfig& current, std::string* error);

}  // namespace pomerin
