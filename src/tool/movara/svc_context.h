#pragma once
// The three databases of a converter installation, opened read only.
// Thread safety: one thread at a time (see Database).

#include <string>

#include "tool/movara/converter_config.h"
#include "tool/movara/sqlite_db.h"

namespace movara {

struct SvcContext {
  // Each path is `sourceDir` + "/" + the file name from `conf`. A database
  // that cannot be opened fails at its first query.
  SvcContext(const std::string& sourceDir, const SQLiteConf& conf)
      : SrcConfigClient(sourceDir + "/" + conf.ConfigDataSource),
        SrcDeviceClient(sourceDir + "/" + conf.DeviceDataSource),
        SrcEventCodeClient(sourceDir + "/" + conf.EventCodeDataSource) {}

  Database SrcConfigClient;     // table config
  Database SrcDeviceClient;     // table device
  Database SrcEventCodeClient;  // table eventCode (may be missing)
};

}  // namespace movara
