/*
 * Loads the converter's YAML configuration and keeps only its SQLite file names.
 * LoadConverterConfig reads the whole file and passes the text to ParseConverterConfig.
 * ParseConverterConfig first checks that every dotted path in kRequiredKeys resolves to a non-null
 * value, and only then copies the four SQLiteConf texts into a fresh record. lookup walks a path
 * one mapping at a time through const access, so no check ever adds nodes to the document. The
 * caller's record is assigned only after every step has passed, so a failure leaves it unchanged.
 */
#include "tool/movara/converter_config.h"

#include <yaml-cpp/yaml.h>

#include <exception>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace movara {
namespace {

// Keys of the service's record that must be present, as dotted paths.
// Auth.AccessSecret, SQLiteConf.EventCodeDataSource and DefaultEventCodePath
// are optional in the service and therefore not listed.
constexpr std::string_view kRequiredKeys[] = {
    "SQLiteConf.ConfigDataSource",
    "SQLiteConf.DeviceDataSource",
    "SQLiteConf.EventDataSource",
    "SyncTime",
    "ScanNum",
    "CacheExpire",
    "EventTotalNum",
    "CloudConf.Domain",
    "CloudConf.CloudTimeout",
    "Auth.AccessExpire",
    "PluginPath",
    "SecurityConnection",
    "RegisterUrl",
    "GetSoftwareVersionUrl",
    "DownloadSoftwareUrl",
};

// Follows the dotted path from `root`. Returns an undefined node when a step
// is missing or is not a mapping. Works on const nodes only, so that a
// lookup never inserts into the document.
YAML::Node lookup(const YAML::Node& root, std::string_view dotted) {
  YAML::Node node;
  // reset rebinds the handle to root; assigning a yaml-cpp node writes through to the node it
  // refers to, so a later step would overwrite root.
  node.reset(root);
  size_t start = 0;
  while (true) {
    size_t dot = dotted.find('.', start);
    // Example: "SQLiteConf.ConfigDataSource" first yields "SQLiteConf" (dot at 10), then the rest
    // up to the end, because find returns npos.
    std::string part(dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start));
    if (!node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    const YAML::Node& constNode = node;
    // Indexing through a const reference only reads; the non-const operator[] on a map would
    // create the missing key.
    YAML::Node child = constNode[part];
    if (!child.IsDefined()) return child;
    node.reset(child);
    if (dot == std::string_view::npos) return node;
    start = dot + 1;
  }
}

// A key written with no value, or as null or ~, loads as a null node and counts as missing.
bool present(const YAML::Node& node) { return node.IsDefined() && !node.IsNull(); }

Status readText(const YAML::Node& root, std::string_view dotted, std::string* out) {
  YAML::Node node = lookup(root, dotted);
  if (!present(node)) {
    // An absent or null value gives an empty text rather than an error; this is how an optional
    // EventCodeDataSource ends up empty.
    out->clear();
    return {};
  }
  // A list or mapping in place of a text fails, while numbers and booleans are scalars and pass as
  // their written text.
  if (!node.IsScalar()) return Status::Error("field " + std::string(dotted) + " must be a text value");
  *out = node.Scalar();
  return {};
}

}  // namespace

std::string WithTrailingSlash(const std::string& dir) {
  if (dir.empty() || dir.back() == '/') return dir;
  return dir + "/";
}

std::string ConfigFilePath(const std::string& sourceDir) {
  return WithTrailingSlash(sourceDir) + "./etc/converter-api.yaml";
}

Status ParseConverterConfig(const std::string& yamlText, ConverterConfig* config) {
  // yaml-cpp throws on malformed text, and the catch below turns that into a returned error.
  try {
    YAML::Node root = YAML::Load(yamlText);
    if (!root.IsMap()) return Status::Error("the file holds no configuration mapping");
    for (std::string_view key : kRequiredKeys) {
      if (!present(lookup(root, key))) return Status::Error("field " + std::string(key) + " is not set");
    }
    ConverterConfig parsed;
    struct Text {
      std::string_view key;
      std::string* target;
    };
    const Text texts[] = {
        {"SQLiteConf.ConfigDataSource", &parsed.SQLiteConf.ConfigDataSource},
        {"SQLiteConf.DeviceDataSource", &parsed.SQLiteConf.DeviceDataSource},
        {"SQLiteConf.EventCodeDataSource", &parsed.SQLiteConf.EventCodeDataSource},
        {"SQLiteConf.EventDataSource", &parsed.SQLiteConf.EventDataSource},
    };
    for (const Text& t : texts) {
      Status s = readText(root, t.key, t.target);
      if (!s.ok()) return s;
    }
    *config = std::move(parsed);
    return {};
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

Status LoadConverterConfig(const std::string& path, ConverterConfig* config) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("open " + path + ": cannot read the file");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Status::Error("read " + path + ": cannot read the file");
  return ParseConverterConfig(text.str(), config);
}

}  // namespace movara
