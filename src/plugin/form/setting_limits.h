#pragma once
// What a plugin's settings form allows for each setting it shows, read off
// the form's own controls, so that the limits are written once, in the form:
// the range of a number rule, the pattern of a pattern rule, the longest
// text, and the choices of a radio or select control. A control that is
// disabled in the form (for the settings it was built from) sets no limit.
//
// Thread safety: pure functions over plain data.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugin/form/form_descriptor.h"

namespace form {

struct SettingLimit {
  std::string key;                 // the settings key (the control record's prop)
  std::optional<int64_t> min;      // a number rule's range
  std::optional<int64_t> max;
  std::string pattern;             // a pattern rule, between slashes ("/^[0-9]{2}$/")
  std::string patternText;         // its message ("It must have 2 digits.")
  std::optional<int64_t> maxTextLength;
  std::vector<FormValue> choices;  // a radio's or select's options (none: any value)
  bool secret = false;             // a password input: its value is never written out
};

// The limits of every enabled control record in `controls`, in form order.
// Rules belong to a control's first record (its ruleProp); options to the
// record that carries them.
[[nodiscard]] std::vector<SettingLimit> SettingLimitsOf(const std::vector<ControlParam>& controls);

// A form value as its JSON text: 3, "AES", true, 1.5.
[[nodiscard]] std::string FormValueText(const FormValue& value);

}  // namespace form
