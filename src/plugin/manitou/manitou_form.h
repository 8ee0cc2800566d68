#pragma once
// The settings form of the Manitou plugin: 13 controls filled from the
// submitted and the current settings (GetProtocolParams).
//
// Thread safety: pure functions; logging is thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/form/form_descriptor.h"
#include "types/protocol_config.h"

namespace manitou {

// Line numbers 1 to 999 without a leading zero.
inline constexpr std::string_view kLineNumPattern = "/^[1-9][0-9]{0,2}$/";
// Shown in place of a submitted line number that fails the pattern.
inline constexpr std::string_view kDefaultLineNum = "1";

// The controls in form order. `submittedText` is the submitted JSON,
// `submitted` the same decoded, `current` the plugin's current settings.
[[nodiscard]] std::vector<form::ControlParam> BuildManitouControls(
    std::string_view submittedText, const types::ManitouProtocolConfig& submitted,
    const types::ManitouProtocolConfig& current);

// The JSON list of the controls (logged as "params:..."), or nullopt with
// `*error` "marshal paramRet fail" when it cannot be encoded.
[[nodiscard]] std::optional<std::string> BuildManitouForm(
    std::string_view submittedText, const types::ManitouProtocolConfig& submitted,
    const types::ManitouProtocolConfig& current, std::string* error);

}  // namespace manitou
