#include "plugin/config_intake.h"

#include <nlohmann/json.hpp>

#include "common/encoding.h"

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

}  // namespace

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
