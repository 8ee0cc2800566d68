#pragma once
// The settings form a plugin describes to the converter: control descriptors
// (ControlParam) with their rule records, control-information records and
// option records, the form-label table, the value-merging rules shared by the
// three plugins, and the writer that turns a descriptor list into the JSON
// reply of GetProtocolParams.
//
// Every record is written with all its keys, in its kind's order, without
// blanks, texts escaped as the converter's JSON encoder does; an empty list
// is written as null unless the record asks for [].
//
// Thread safety: plain data and reentrant functions; nothing is shared.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/json.h"

namespace form {

// The English text of form-label `key`; empty for a key the table lacks.
[[nodiscard]] std::string_view FormLabel(int key);

// A value shown or offered by a control: integer, text, flag or 32-bit float.
using FormValue = std::variant<int64_t, std::string, bool, float>;

// One choice of a radio, select or checkbox control.
struct Option {
  FormValue value;
  std::string valueLabel;
};

// One validation rule. The kind fixes which keys are written, in which order:
//   kRequired        required
//   kRequiredMessage required, trigger, message
//   kNumber          required, type ("integer"), max, min, trigger, message
//   kMaxTextLen      max, trigger
//   kPattern         required, trigger, message, pattern
// The trigger is always "blur".
struct Rule {
  enum class Kind : int { kRequired = 0, kRequiredMessage = 1, kNumber = 2, kMaxTextLen = 3, kPattern = 4 };
  Kind kind = Kind::kRequired;
  bool required = false;
  std::string message;
  int64_t max = 0;
  int64_t min = 0;
  std::string pattern;  // between slashes, e.g. "/^[0-9]{2}$/"
};

[[nodiscard]] Rule RequiredRuleInfo(bool required);
[[nodiscard]] Rule RequiredMessageRuleInfo(bool required, std::string message);
[[nodiscard]] Rule NumberRuleInfo(bool required, int64_t min, int64_t max, std::string message);
[[nodiscard]] Rule MaxTextLenRuleInfo(int64_t max);
// The plugins' own pattern rules (line number, receiver number, key).
[[nodiscard]] Rule PatternRuleInfo(bool required, std::string message, std::string pattern);

// The keys a control-information record may carry; kValue stands for the
// record's own settings key (equal to its prop).
enum class InfoKey : int {
  kProp = 0,
  kValue = 1,
  kRelated = 2,
  kSuffix = 3,
  kDisabled = 4,
  kPlaceholder = 5,
  kRightText = 6,
  kOption = 7,
};

// Key order of one control-information record kind.
using InfoLayout = std::span<const InfoKey>;

// The key orders of the record kinds; several kinds share one order.
namespace layout {
using enum InfoKey;
// Mode, TransforwardMode.
inline constexpr InfoKey kRadioFull[] = {kProp, kValue, kRelated, kSuffix, kDisabled, kPlaceholder, kRightText, kOption};
// Compatibility, IDToken: disabled comes before suffix.
inline constexpr InfoKey kSelectFull[] = {kProp, kValue, kRelated, kDisabled, kSuffix, kPlaceholder, kRightText, kOption};
// ConnectionType, EncryptionType.
inline constexpr InfoKey kChoice[] = {kProp, kValue, kRelated, kSuffix, kDisabled, kPlaceholder, kOption};
// Address, Port, SecondaryAddress, SecondaryPort, LineNum, ResponseTimeout, EncryptionKey.
inline constexpr InfoKey kInput[] = {kProp, kValue, kRelated, kSuffix, kDisabled, kPlaceholder};
// Interval; the two records of the enable-input receiver number.
inline constexpr InfoKey kInputRightText[] = {kProp, kValue, kRelated, kSuffix, kDisabled, kPlaceholder, kRightText};
// The receiver number of the text-input kind (no suffix).
inline constexpr InfoKey kInputNoSuffix[] = {kProp, kValue, kRelated, kDisabled, kPlaceholder};
// SecondaryEnable.
inline constexpr InfoKey kSwitch[] = {kProp, kValue, kRelated, kDisabled};
// RetransmissionTimes.
inline constexpr InfoKey kSelectSuffix[] = {kProp, kValue, kRelated, kSuffix, kDisabled, kOption};
// HeartbeatEnable and the serial port settings.
inline constexpr InfoKey kSelect[] = {kProp, kValue, kRelated, kDisabled, kOption};
// A checkbox with its text on the right.
inline constexpr InfoKey kCheckRightText[] = {kProp, kValue, kRelated, kDisabled, kRightText};
}  // namespace layout

// One input element of a control. Only the keys of `layout` are written.
struct ControlInfo {
  InfoLayout layout;
  std::string prop;
  FormValue value;
  bool related = false;
  std::string suffix;
  bool disabled = false;
  std::string placeholder;
  std::string rightText;
  std::vector<Option> option;
  bool emptyOptionAsArray = false;  // an empty option list is written as [] rather than null
};

// One control of the form.
struct ControlParam {
  std::string type;  // "radio", "select", "checkbox", "textInput", "numberInput", "passwordInput", "enableInput"
  std::string label;
  bool colon = false;
  std::string help;
  std::vector<Rule> rules;
  std::string ruleProp;
  std::vector<ControlInfo> horizontalControlList;
};

// A record of `layout` for setting `prop` showing `value`; other keys unset.
[[nodiscard]] ControlInfo MakeInfo(InfoLayout layout, std::string prop, FormValue value);
// A control over `infos` (at least one); its ruleProp is the first record's prop.
[[nodiscard]] ControlParam MakeControl(std::string type, std::string label, bool colon,
                                       std::string help, std::vector<Rule> rules,
                                       std::vector<ControlInfo> infos);

// The value a control shows: the submitted one when the submitted JSON text
// names `key` in double quotes, else the current one.
template <typename T>
[[nodiscard]] const T& MergedValue(std::string_view submittedText, std::string_view key,
                                   const T& submitted, const T& current) {
  return types::json::HasQuotedKey(submittedText, key) ? submitted : current;
}

// Like MergedValue, but a submitted value that fails `pattern` (the pattern
// check logs the mismatch) is replaced by `fallback`. A current value is
// shown unchecked.
[[nodiscard]] std::string CheckedValue(std::string_view submittedText, std::string_view key,
                                       const std::string& submitted, const std::string& current,
                                       std::string_view pattern, std::string_view fallback);

// Writes the descriptor list as one JSON array (null when empty). Fails only
// for a float that is NaN or infinite: returns false with the reason in
// `*error` and leaves `*out` empty.
[[nodiscard]] bool WriteControlParams(const std::vector<ControlParam>& controls, std::string* out,
                                      std::string* error);

// The reply of a plugin's form builder. On success writes the slow record
// "params:<list>" and returns the list. On an encoding failure writes the
// error record "Marshal paramRet fail, Marshal CMSCONFIG:<settingsForLog>,
// err:<reason>", sets `*error` to "marshal paramRet fail" and returns nullopt.
// The values of the controls whose prop is in `hiddenProps` are blanked in
// what is logged (never in the reply); `settingsForLog` must already be free
// of them.
[[nodiscard]] std::optional<std::string> AssembleParams(const std::vector<ControlParam>& controls,
                                                        std::string_view settingsForLog,
                                                        std::span<const std::string_view> hiddenProps,
                                                        std::string* error);

}  // namespace form
