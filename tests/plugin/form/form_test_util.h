#pragma once
// Helpers of the form tests: golden replies and lookups in a reply.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "types/json.h"

namespace formtest {

// The golden reply `name` (one line; a final line feed is ignored).
inline std::string ReadGolden(std::string_view name) {
  std::ifstream in(std::string(FORMS_GOLDEN_DIR) + "/" + std::string(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing golden file " << name;
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The submitted settings as the plugin object decodes them.
template <typename Config>
Config Decoded(std::string_view text) {
  Config config;
  std::string error;
  EXPECT_TRUE(types::json::Decode(text, &config, &error)) << error;
  return config;
}

template <typename Config>
Config Defaults() {
  Config config;
  types::InitProtocolConfig(&config);
  return config;
}

// The first control whose ruleProp is `prop` (null when there is none).
inline nlohmann::json ControlOf(const nlohmann::json& list, std::string_view prop) {
  for (const auto& c : list) {
    if (c.at("ruleProp") == prop) return c;
  }
  ADD_FAILURE() << "no control " << prop;
  return nullptr;
}

// The value shown by the first record of control `prop`.
inline nlohmann::json ShownValue(const nlohmann::json& list, std::string_view prop) {
  nlohmann::json c = ControlOf(list, prop);
  if (c.is_null()) return nullptr;
  return c.at("horizontalControlList").at(0).at(std::string(prop));
}

}  // namespace formtest
