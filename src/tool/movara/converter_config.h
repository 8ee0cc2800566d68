#pragma once
// The converter service's YAML configuration file, as far as the export tool
// needs it: the whole record is checked for its required keys, only the
// SQLite section is kept.
// Pure functions; thread-safe.

#include <string>

#include "tool/movara/status.h"

namespace movara {

// The "SQLiteConf" section: database file names, relative to the
// installation directory.
struct SQLiteConf {
  std::string ConfigDataSource;     // settings database (table config)
  std::string DeviceDataSource;     // device database (table device)
  std::string EventCodeDataSource;  // event-code database (table eventCode); may be absent
  std::string EventDataSource;      // required by the service, unused here
};

struct ConverterConfig {
  movara::SQLiteConf SQLiteConf;
};

// `dir` with a "/" appended unless it is empty or ends in one, so that a
// directory given without its trailing slash still names a path inside it.
[[nodiscard]] std::string WithTrailingSlash(const std::string& dir);

// Where the configuration file lives for installation directory `sourceDir`:
// the directory, then "./etc/converter-api.yaml" ("./" gives
// "././etc/converter-api.yaml", "/opt/conv" gives
// "/opt/conv/./etc/converter-api.yaml").
[[nodiscard]] std::string ConfigFilePath(const std::string& sourceDir);

// Loads the file at `path`. Every key of the service's record that the
// service itself requires must be present (the REST server settings are
// free-form and not checked). On failure returns the loader's error text
// (not logged here).
[[nodiscard]] Status LoadConverterConfig(const std::string& path, ConverterConfig* config);
// The same for a YAML text already in memory.
[[nodiscard]] Status ParseConverterConfig(const std::string& yamlText, ConverterConfig* config);

}  // namespace movara
