/*
 * Tests of the converter's YAML configuration: where the file lies, which keys are read and
 * required, and which texts are rejected. Inputs are variants of the installation's default YAML,
 * made by replacing one substring or dropping whole lines by prefix. Each case therefore differs
 * from a valid file in one place.
 */
#include "tool/movara/converter_config.h"

#include <gtest/gtest.h>

#include "tool/movara/installation.h"

namespace movara {
namespace {

// The default file with `from` replaced by `to`.
std::string yamlReplacing(std::string_view from, std::string_view to) {
  // Fails the test when from is absent; only the first occurrence is replaced.
  std::string text = movara_test::DefaultYaml();
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos);
  return text.replace(at, from.size(), to);
}

// The default file without the lines that start with any of `prefixes`.
std::string yamlWithout(const std::vector<std::string_view>& prefixes) {
  std::string out;
  std::string text = movara_test::DefaultYaml();
  // Splits on '\n' and assumes every line ends with one, as the default text's lines do; kept
  // lines get their newline back.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, end - start);
    bool drop = false;
    for (std::string_view p : prefixes) drop = drop || line.starts_with(p);
    if (!drop) out.append(line).push_back('\n');
    start = end + 1;
  }
  return out;
}

TEST(ConverterConfig, PathLiesInsideTheSourceDirectory) {
  // "./etc/converter-api.yaml" is appended to the directory, with a slash added only when the
  // directory lacks one.
  EXPECT_EQ(ConfigFilePath("./"), "././etc/converter-api.yaml");
  EXPECT_EQ(ConfigFilePath("/opt/conv/"), "/opt/conv/./etc/converter-api.yaml");
  // A directory given without its slash still points inside it.
  EXPECT_EQ(ConfigFilePath("/opt/conv"), "/opt/conv/./etc/converter-api.yaml");
}

TEST(ConverterConfig, ReadsTheDatabaseNames) {
  ConverterConfig config;
  Status s = ParseConverterConfig(movara_test::DefaultYaml(), &config);
  ASSERT_TRUE(s.ok()) << s.text();
  EXPECT_EQ(config.SQLiteConf.ConfigDataSource, "config.db");
  EXPECT_EQ(config.SQLiteConf.DeviceDataSource, "device.db");
  EXPECT_EQ(config.SQLiteConf.EventCodeDataSource, "eventcode.db");
  EXPECT_EQ(config.SQLiteConf.EventDataSource, "event.db");
}

TEST(ConverterConfig, OptionalKeysMayBeAbsent) {
  ConverterConfig config;
  // Dropped optional keys leave their fields empty instead of failing the parse.
  Status s = ParseConverterConfig(yamlWithout({"  EventCodeDataSource:", "  AccessSecret:", "DefaultEventCodePath:"}),
                                  &config);
  ASSERT_TRUE(s.ok()) << s.text();
  EXPECT_EQ(config.SQLiteConf.EventCodeDataSource, "");
}

TEST(ConverterConfig, EveryRequiredKeyMustBePresent) {
  struct Case {
    std::vector<std::string_view> drop;
    const char* key;
  };
  // The prefix "  " drops every indented line and so empties all nested sections; the error still
  // names SQLiteConf.ConfigDataSource, so only the first missing key in checking order is
  // reported.
  const Case cases[] = {
      {{"  ConfigDataSource:"}, "SQLiteConf.ConfigDataSource"},
      {{"  DeviceDataSource:"}, "SQLiteConf.DeviceDataSource"},
      {{"  EventDataSource:"}, "SQLiteConf.EventDataSource"},
      {{"SQLiteConf:", "  "}, "SQLiteConf.ConfigDataSource"},
      {{"SyncTime:"}, "SyncTime"},
      {{"ScanNum:"}, "ScanNum"},
      {{"CacheExpire:"}, "CacheExpire"},
      {{"EventTotalNum:"}, "EventTotalNum"},
      {{"  Domain:"}, "CloudConf.Domain"},
      {{"  CloudTimeout:"}, "CloudConf.CloudTimeout"},
      {{"  AccessExpire:"}, "Auth.AccessExpire"},
      {{"PluginPath:"}, "PluginPath"},
      {{"SecurityConnection:"}, "SecurityConnection"},
      {{"RegisterUrl:"}, "RegisterUrl"},
      {{"GetSoftwareVersionUrl:"}, "GetSoftwareVersionUrl"},
      {{"DownloadSoftwareUrl:"}, "DownloadSoftwareUrl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string text = yamlWithout(c.drop);
    ConverterConfig config;
    Status s = ParseConverterConfig(text, &config);
    // Each missing key yields exactly one message of this form.
    EXPECT_EQ(s.text(), std::string("field ") + c.key + " is not set");
  }
}

TEST(ConverterConfig, RejectsFilesThatAreNoConfiguration) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Besides malformed YAML, a top-level list, an empty file and a name given as a mapping or list
  // must all fail instead of yielding empty fields.
  const Case cases[] = {
      {"malformed", "SQLiteConf: [unclosed\n"},
      {"a list", "- a\n- b\n"},
      {"empty", ""},
      {"name is a mapping", yamlReplacing("ConfigDataSource: config.db", "ConfigDataSource: {a: b}")},
      {"name is a list", yamlReplacing("DeviceDataSource: device.db", "DeviceDataSource: [a]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConverterConfig config;
    EXPECT_FALSE(ParseConverterConfig(c.text, &config).ok());
  }
}

TEST(ConverterConfig, MissingFileFails) {
  ConverterConfig config;
  // The error text must contain the path, so the caller learns which file was missing.
  Status s = LoadConverterConfig("/nonexistent/dir/etc/converter-api.yaml", &config);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.text().find("/nonexistent/dir/etc/converter-api.yaml"), std::string::npos);
}

}  // namespace
}  // namespace movara
