/*
 * Holds the English form-label table and the builders for rules, records and controls, and
 * serialises descriptor lists to JSON by hand. Writer walks each ControlParam in a fixed key
 * order; for control-information records the order comes from the record's layout span.
 * WriteControlParams runs one Writer and discards its text on failure. AssembleParams adds logging
 * on top: it logs the reply as is, or blanks hidden props in a copy before logging. CheckedValue
 * is the pattern-checked variant of MergedValue.
 */
#include "plugin/form/form_descriptor.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "common/applog.h"
#include "common/pattern.h"

namespace form {
namespace {

// One row of the label table; keys are looked up linearly, so row order does not matter.
struct LabelEntry {
  int key;
  std::string_view text;
};

// The form language is fixed to English. 1000s: labels and option labels;
// 2000s: help texts, placeholders and messages; 3000s: option labels.
constexpr LabelEntry kLabels[] = {
    {1000, "Data Format"},
    {1001, "Compatibility"},
    {1002, "Connection Method"},
    {1003, "Connection Mode"},
    {1004, "Connection Type"},
    {1005, "Address"},
    {1006, "Port"},
    {1007, "Alternative CMS"},
    {1008, "CMS Encryption"},
    {1009, "CMS Key"},
    {1010, "Receiver Number"},
    {1011, "Line Number"},
    {1012, "Max Retransmission Times"},
    {1013, "Response Timeout"},
    {1014, "Send Heartbeat"},
    {1015, "Heartbeat"},
    {1016, "Network"},
    {1017, "Serial Port"},
    {1018, "Client"},
    {1019, "Server"},
    {1020, "Long Connection"},
    {1021, "Short Connection"},
    {1022, "Yes"},
    {1023, "No"},
    {1024, "Apply"},
    {1025, "Unit(Sec)"},
    {1026, "COM Number"},
    {1027, "Baud Rate"},
    {1028, "Data Bits"},
    {1029, "Stop Bits"},
    {1030, "Parity"},
    {1031, "Listen for COM port heartbeat answers"},
    {2000, "Please select."},
    {2001, "Please enter."},
    {2002, "IP/Domain name"},
    {2003, "1~65535"},
    {2004, "You must enter 32 digits. The digits are in hexadecimal."},
    {2005, "Hexadecimal, 0-FFFFFF"},
    {2006, "5~60"},
    {2007, "30~86400"},
    {2008, "Heartbeat interval must be an integer between 30 and 86,400."},
    {2009, "1~999"},
    {2010, "It must have 2 digits."},
    {2011, "It must have 1 digits."},
    {2012, "It must have 3 digits."},
    {3000, "DCS"},
    {3001, "ContactID"},
    {3002, "None"},
    {3003, "AES"},
    {3004, "Always"},
    {3005, "MLR2"},
    {3006, "MLR2000"},
    {3007, "None"},
    {3008, "Odd"},
    {3009, "Even"},
    {3010, "Mark"},
    {3011, "Space"},
};

// Every rule kind that has a trigger key writes this value.
constexpr std::string_view kTrigger = "blur";

// Appends JSON text for the controls; a NaN or infinite float sets `*failed`
// (the first reason goes to `*error`).
class Writer {
 public:
  // `error` may be null; only the first failure reason is stored.
  explicit Writer(std::string* error) : error_(error) {}

  // Moves the buffer out, so call it once, after Controls.
  std::string Take() { return std::move(out_); }
  bool failed() const { return failed_; }

  // An empty control list is written as null, not [].
  void Controls(const std::vector<ControlParam>& controls) {
    List(controls, false, [this](const ControlParam& c) { Control(c); });
  }

 private:
  template <typename T, typename F>
  void List(const std::vector<T>& items, bool emptyAsArray, F each) {
    // Empty lists become null unless the caller asks for [], as ControlInfo does through
    // emptyOptionAsArray.
    if (items.empty() && !emptyAsArray) {
      out_ += "null";
      return;
    }
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      each(items[i]);
    }
    out_ += ']';
  }

  // `"key":` with a comma before every key but the first of an object.
  void Key(std::string_view key, bool first = false) {
    // The caller passes `first` for the opening key of each object, so no leading comma appears.
    if (!first) out_ += ',';
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  void Text(std::string_view text) { out_ += types::json::Quote(text); }
  void Flag(bool value) { out_ += value ? "true" : "false"; }
  void Integer(int64_t value) {
    // 24 bytes hold any int64_t, which needs at most 20 characters including the sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
  }
  void Value(const FormValue& value) {
    if (const auto* i = std::get_if<int64_t>(&value)) {
      Integer(*i);
    } else if (const auto* s = std::get_if<std::string>(&value)) {
      Text(*s);
    } else if (const auto* b = std::get_if<bool>(&value)) {
      Flag(*b);
    } else {
      std::string encoded;
      std::string reason;
      // A NaN or infinite float cannot be encoded. Writing "null" keeps the text well-formed while
      // failed_ marks the whole result for discarding.
      if (!types::json::Encode(std::get<float>(value), &encoded, &reason)) {
        // Later failures keep the first reason.
        if (!failed_ && error_) *error_ = reason;
        failed_ = true;
        encoded = "null";
      }
      out_ += encoded;
    }
  }

  void RuleRecord(const Rule& r) {
    out_ += '{';
    switch (r.kind) {
      case Rule::Kind::kRequired:
        // The comma operator sequences the key and its value in one statement.
        Key("required", true), Flag(r.required);
        break;
      case Rule::Kind::kRequiredMessage:
        Key("required", true), Flag(r.required);
        Key("trigger"), Text(kTrigger);
        Key("message"), Text(r.message);
        break;
      case Rule::Kind::kNumber:
        Key("required", true), Flag(r.required);
        Key("type"), Text("integer");
        Key("max"), Integer(r.max);
        Key("min"), Integer(r.min);
        Key("trigger"), Text(kTrigger);
        Key("message"), Text(r.message);
        break;
      case Rule::Kind::kMaxTextLen:
        // This kind has no required flag, so max opens the object.
        Key("max", true), Integer(r.max);
        Key("trigger"), Text(kTrigger);
        break;
      case Rule::Kind::kPattern:
        Key("required", true), Flag(r.required);
        Key("trigger"), Text(kTrigger);
        Key("message"), Text(r.message);
        Key("pattern"), Text(r.pattern);
        break;
    }
    out_ += '}';
  }

  void OptionRecord(const Option& o) {
    out_ += '{';
    Key("value", true), Value(o.value);
    Key("valueLabel"), Text(o.valueLabel);
    out_ += '}';
  }

  void Info(const ControlInfo& info) {
    out_ += '{';
    bool first = true;
    // Only the keys in the layout are written, in its order; other fields of the record are
    // ignored. For example, a port record with layout kInput gives
    // {"prop":"port","port":<value>,"related":false,"suffix":"","disabled":false,"placeholder":"Please
    // enter."}.
    for (InfoKey key : info.layout) {
      switch (key) {
        case InfoKey::kProp:
          Key("prop", first), Text(info.prop);
          break;
        case InfoKey::kValue:
          // The settings key itself; settings keys are plain ASCII.
          Key(info.prop, first), Value(info.value);
          break;
        case InfoKey::kRelated:
          Key("related", first), Flag(info.related);
          break;
        case InfoKey::kSuffix:
          Key("suffix", first), Text(info.suffix);
          break;
        case InfoKey::kDisabled:
          Key("disabled", first), Flag(info.disabled);
          break;
        case InfoKey::kPlaceholder:
          Key("placeholder", first), Text(info.placeholder);
          break;
        case InfoKey::kRightText:
          Key("rightText", first), Text(info.rightText);
          break;
        case InfoKey::kOption:
          Key("option", first);
          // An empty option list is written as null unless the record sets emptyOptionAsArray.
          List(info.option, info.emptyOptionAsArray, [this](const Option& o) { OptionRecord(o); });
          break;
      }
      first = false;
    }
    out_ += '}';
  }

  void Control(const ControlParam& c) {
    out_ += '{';
    Key("type", true), Text(c.type);
    Key("label"), Text(c.label);
    Key("colon"), Flag(c.colon);
    Key("help"), Text(c.help);
    // A control without rules gets "rules":null.
    Key("rules"), List(c.rules, false, [this](const Rule& r) { RuleRecord(r); });
    Key("ruleProp"), Text(c.ruleProp);
    Key("horizontalControlList"),
        List(c.horizontalControlList, false, [this](const ControlInfo& i) { Info(i); });
    out_ += '}';
  }

  std::string out_;
  std::string* error_;
  bool failed_ = false;
};

}  // namespace

// A linear scan of about 60 rows; 3002 and 3007 share the text "None" but are distinct keys.
std::string_view FormLabel(int key) {
  for (const LabelEntry& e : kLabels) {
    if (e.key == key) return e.text;
  }
  return {};
}

// The builders leave unused fields at their defaults (min/max 0, empty message); RuleRecord never
// writes those fields for that kind.
Rule RequiredRuleInfo(bool required) {
  Rule r;
  r.kind = Rule::Kind::kRequired;
  r.required = required;
  return r;
}

Rule RequiredMessageRuleInfo(bool required, std::string message) {
  Rule r;
  r.kind = Rule::Kind::kRequiredMessage;
  r.required = required;
  r.message = std::move(message);
  return r;
}

Rule NumberRuleInfo(bool required, int64_t min, int64_t max, std::string message) {
  Rule r;
  r.kind = Rule::Kind::kNumber;
  r.required = required;
  r.min = min;
  r.max = max;
  r.message = std::move(message);
  return r;
}

Rule MaxTextLenRuleInfo(int64_t max) {
  Rule r;
  r.kind = Rule::Kind::kMaxTextLen;
  r.max = max;
  return r;
}

Rule PatternRuleInfo(bool required, std::string message, std::string pattern) {
  Rule r;
  r.kind = Rule::Kind::kPattern;
  r.required = required;
  r.message = std::move(message);
  r.pattern = std::move(pattern);
  return r;
}

ControlInfo MakeInfo(InfoLayout layout, std::string prop, FormValue value) {
  ControlInfo info;
  info.layout = layout;
  info.prop = std::move(prop);
  info.value = std::move(value);
  return info;
}

ControlParam MakeControl(std::string type, std::string label, bool colon, std::string help,
                         std::vector<Rule> rules, std::vector<ControlInfo> infos) {
  ControlParam c;
  c.type = std::move(type);
  c.label = std::move(label);
  c.colon = colon;
  c.help = std::move(help);
  c.rules = std::move(rules);
  // With no records, ruleProp stays empty.
  if (!infos.empty()) c.ruleProp = infos.front().prop;
  c.horizontalControlList = std::move(infos);
  return c;
}

// Three cases: key absent means the current value is shown unchecked; key present and matching
// gives the submitted value; key present but failing gives `fallback`.
std::string CheckedValue(std::string_view submittedText, std::string_view key,
                         const std::string& submitted, const std::string& current,
                         std::string_view pattern, std::string_view fallback) {
  if (!types::json::HasQuotedKey(submittedText, key)) return current;
  if (common::IsMatchRule(submitted, pattern)) return submitted;
  return std::string(fallback);
}

bool WriteControlParams(const std::vector<ControlParam>& controls, std::string* out,
                        std::string* error) {
  Writer writer(error);
  writer.Controls(controls);
  // On failure the partial text is dropped and `*out` is cleared, so callers never see half a
  // list.
  if (writer.failed()) {
    out->clear();
    return false;
  }
  *out = writer.Take();
  return true;
}

std::optional<std::string> AssembleParams(const std::vector<ControlParam>& controls,
                                          std::string_view settingsForLog,
                                          std::span<const std::string_view> hiddenProps,
                                          std::string* error) {
  std::string reply;
  std::string reason;
  if (!WriteControlParams(controls, &reply, &reason)) {
    // Only settingsForLog goes into the error record; the caller must have blanked hidden settings
    // in it already.
    applog::Error("Marshal paramRet fail, Marshal CMSCONFIG:{}, err:{}", settingsForLog, reason);
    if (error) *error = "marshal paramRet fail";
    return std::nullopt;
  }
  // With nothing to hide, the reply text itself is logged.
  if (hiddenProps.empty()) {
    applog::Slow("params:{}", reply);
    return reply;
  }
  // A copy is blanked so the returned reply keeps the real values. Blanking sets an empty string,
  // so a hidden numeric value is logged as "".
  std::vector<ControlParam> logged = controls;
  for (ControlParam& c : logged) {
    for (ControlInfo& info : c.horizontalControlList) {
      if (std::find(hiddenProps.begin(), hiddenProps.end(), info.prop) != hiddenProps.end()) {
        info.value = std::string();
      }
    }
  }
  std::string loggedText;
  // The reply is returned whether or not the logged copy could be written.
  if (WriteControlParams(logged, &loggedText, &reason)) applog::Slow("params:{}", loggedText);
  return reply;
}

}  // namespace form
