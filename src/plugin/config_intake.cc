#include "plugin/config_intake.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <variant>
#include <nlohmann/json.hpp>

#include "common/applog.h"
#include "common/encoding.h"
#include "common/pattern.h"

namespace plugin {

namespace {

using Json = nlohmann::ordered_json;

bool KeyIs(std::string_view tableKey, std::string_view inputKey) {
  return types::json::detail::EqualFoldKey(tableKey, inputKey);
}

// Blanks every "encryptionKey" member of `node`, at any depth.
void BlankKeys(Json& node) {
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (KeyIs("encryptionKey", it.key())) {
        it.value() = "";
      } else {
        BlankKeys(it.value());
      }
    }
  } else if (node.is_array()) {
    for (Json& element : node) BlankKeys(element);
  }
}

// True when arrays and objects in `text` nest deeper than `limit`. A plain
// scan, so that it needs no stack however deep the text goes; brackets inside
// strings do not count.
bool NestsDeeperThan(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Parses `text` as JSON; false on any syntax error (no exception escapes), and
// for a text nested too deep for the recursive walks below.
bool Parse(std::string_view text, Json* out) {
  if (NestsDeeperThan(text, kMaxRedactDepth)) return false;
  *out = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  return !out->is_discarded();
}

// Redacts the settings inside one cmsDynamicConfig (or transConfig) value.
bool RedactValue(std::string* valueText) {
  Json value;
  if (!Parse(*valueText, &value)) return false;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!KeyIs("pluginConfigValue", it.key()) || !it.value().is_string()) continue;
      std::string decoded;
      if (!common::Base64Decode(it.value().get_ref<const std::string&>(), &decoded)) return false;
      Json settings;
      if (!Parse(decoded, &settings)) return false;
      BlankKeys(settings);
      it.value() = common::Base64Encode(settings.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
  }
  BlankKeys(value);
  *valueText = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return true;
}

// How much of an outside text a feedback record quotes.
constexpr size_t kQuotedChars = 64;

// `text` as a JSON string, cut to its first kQuotedChars characters; control
// bytes and invalid UTF-8 never reach the log.
std::string QuoteCut(std::string_view text) {
  std::string cut;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80 && ++chars > kQuotedChars) {
      cut += "...";
      break;
    }
    cut += text[i];
  }
  return Json(cut).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A submitted value as the record shows it: JSON, long texts cut.
std::string ValueText(const Json& value) {
  if (value.is_string()) return QuoteCut(value.get_ref<const std::string&>());
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return text.size() > kQuotedChars ? text.substr(0, kQuotedChars) + "..." : text;
}

size_t CharCount(std::string_view text) {
  size_t chars = 0;
  for (char ch : text) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return chars;
}

bool IsChoice(const Json& value, const form::FormValue& choice) {
  return std::visit(
      [&value](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return value.is_string() && value.get_ref<const std::string&>() == c;
        } else if constexpr (std::is_same_v<T, bool>) {
          return value.is_boolean() && value.get<bool>() == c;
        } else if constexpr (std::is_same_v<T, float>) {
          return value.is_number() && static_cast<float>(value.get<double>()) == c;
        } else {
          return value.is_number_integer() && value.get<int64_t>() == c;
        }
      },
      choice);
}

// The record for `value` of `limit`, or empty when the form allows it.
std::string Objection(const form::SettingLimit& limit, const Json& value) {
  const std::string key = QuoteCut(limit.key);
  if (limit.min && limit.max && value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < *limit.min || v > *limit.max) {
      return fmt::format("setting {} is {}, outside the form's range {} to {}; taken as given", key, v,
                         *limit.min, *limit.max);
    }
  }
  if (!limit.choices.empty() &&
      std::none_of(limit.choices.begin(), limit.choices.end(),
                   [&value](const form::FormValue& c) { return IsChoice(value, c); })) {
    std::string choices;
    for (const form::FormValue& c : limit.choices) {
      if (!choices.empty()) choices += ", ";
      choices += form::FormValueText(c);
    }
    if (limit.secret) return fmt::format("setting {} is not one of the form's choices; taken as given", key);
    return fmt::format("setting {} is {}, not one of the form's choices {}; taken as given", key,
                       ValueText(value), choices);
  }
  if (!value.is_string()) return {};
  const std::string& text = value.get_ref<const std::string&>();
  if (limit.maxTextLength && static_cast<int64_t>(CharCount(text)) > *limit.maxTextLength) {
    return fmt::format("setting {} is {} characters long, more than the form's {}; taken as given", key,
                       CharCount(text), *limit.maxTextLength);
  }
  if (!limit.pattern.empty() && !common::MatchesRule(text, limit.pattern)) {
    const std::string why = limit.patternText.empty() ? "" : " (" + limit.patternText + ")";
    // A secret's value never reaches the log.
    if (limit.secret) {
      return fmt::format("setting {} does not match the form's rule {}{}; taken as given", key, limit.pattern,
                         why);
    }
    return fmt::format("setting {} is {}, which the form's rule {} refuses{}; taken as given", key,
                       ValueText(value), limit.pattern, why);
  }
  return {};
}

}  // namespace

void LogSettingsFeedback(std::string_view text, std::span<const std::string_view> keys,
                         std::span<const form::SettingLimit> limits) {
  Json settings;
  try {
    if (!Parse(text, &settings) || !settings.is_object()) return;
  } catch (const std::exception&) {
    return;
  }
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    const std::string& name = it.key();
    if (std::find(keys.begin(), keys.end(), name) != keys.end()) continue;
    // The decoder would take a key in another letter case, but the merge
    // takes the settings it names letter for letter only.
    auto meant = std::find_if(keys.begin(), keys.end(), [&name](std::string_view k) { return KeyIs(k, name); });
    if (meant != keys.end()) {
      applog::Error("setting {} is not a setting of this plugin; ignored (settings keys are matched letter for "
                    "letter: \"{}\")",
                    QuoteCut(name), *meant);
    } else {
      applog::Error("setting {} is not a setting of this plugin; ignored", QuoteCut(name));
    }
  }
  for (const form::SettingLimit& limit : limits) {
    auto it = settings.find(limit.key);
    if (it == settings.end()) continue;
    const std::string objection = Objection(limit, *it);
    if (!objection.empty()) applog::Error("{}", objection);
  }
}

bool IsAesKeyText(std::string_view key) {
  if (key.size() != 32) return false;
  for (char ch : key) {
    const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string RedactConfigArgument(std::string_view argument) {
  try {
    Json request;
    if (!Parse(argument, &request) || !request.is_object()) {
      return std::string(kUnreadableConfigPlaceholder);
    }
    for (auto it = request.begin(); it != request.end(); ++it) {
      if (!KeyIs("Value", it.key()) || !it.value().is_string()) continue;
      std::string valueText = it.value().get<std::string>();
      if (!RedactValue(&valueText)) return std::string(kUnreadableConfigPlaceholder);
      it.value() = valueText;
    }
    BlankKeys(request);
    return request.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    // dump() throws on invalid UTF-8 in a text.
    return std::string(kUnreadableConfigPlaceholder);
  }
}

}  // namespace plugin
