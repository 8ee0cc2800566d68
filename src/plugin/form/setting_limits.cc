/*
 * Reads per-setting limits back out of built descriptors, so submitted values can be checked
 * against what the form declares. SettingLimitsOf produces one limit per record that is enabled
 * and has a non-empty prop. It copies range, pattern and text-length rules for each control's
 * first record only, and choices for radio and select records. FormValueText renders one FormValue
 * as JSON-style text.
 */
#include "plugin/form/setting_limits.h"

#include <charconv>
#include <type_traits>

#include "types/json.h"

namespace form {

std::vector<SettingLimit> SettingLimitsOf(const std::vector<ControlParam>& controls) {
  std::vector<SettingLimit> limits;
  for (const ControlParam& control : controls) {
    for (size_t i = 0; i < control.horizontalControlList.size(); ++i) {
      const ControlInfo& info = control.horizontalControlList[i];
      // Disabled records give no limit; for example, secondary receiver fields are skipped while
      // the secondary switch is off.
      if (info.disabled || info.prop.empty()) continue;
      SettingLimit limit;
      limit.key = info.prop;
      limit.secret = control.type == "passwordInput";
      // Rules belong to the first record, matching MakeControl's ruleProp. If two rules of the
      // same kind occur, the later one overwrites the earlier.
      if (i == 0) {
        for (const Rule& rule : control.rules) {
          switch (rule.kind) {
            case Rule::Kind::kNumber:
              limit.min = rule.min;
              limit.max = rule.max;
              break;
            case Rule::Kind::kPattern:
              limit.pattern = rule.pattern;
              limit.patternText = rule.message;
              break;
            case Rule::Kind::kMaxTextLen:
              limit.maxTextLength = rule.max;
              break;
            default:
              break;
          }
        }
      }
      // Checkbox options are not collected as choices.
      if (control.type == "radio" || control.type == "select") {
        for (const Option& option : info.option) limit.choices.push_back(option.value);
      }
      limits.push_back(std::move(limit));
    }
  }
  return limits;
}

// Text is quoted and escaped by the JSON quoter, bools are lowercase, floats use the shortest
// round-trip form from to_chars, and integers use to_string.
std::string FormValueText(const FormValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return types::json::Quote(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float>) {
          char buf[32];
          auto res = std::to_chars(buf, buf + sizeof buf, v);
          return std::string(buf, res.ptr);
        } else {
          return std::to_string(v);
        }
      },
      value);
}

}  // namespace form
