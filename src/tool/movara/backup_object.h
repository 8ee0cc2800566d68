#pragma once
// The plaintext of a backup file: settings rows, devices, event codes and the
// settings version, as one JSON object in the converter service's layout.
// Plain value types; thread-compatible.

#include <cstdint>
#include <string>
#include <vector>

#include "tool/movara/config_store.h"

namespace movara {

inline constexpr char kDeviceTable[] = "device";
inline constexpr char kEventCodeTable[] = "eventCode";

// One row of the device table; members named as its columns. Password holds
// the clear text once the export has decrypted it.
struct DeviceRow {
  int64_t Id = 0;
  std::string Key;
  int64_t IsAdded = 0;
  std::string DeviceName;
  std::string DeviceSn;
  std::string DeviceId;
  int64_t AddTime = 0;
  int64_t BindTime = 0;
  int64_t CloudStatus = 0;
  int64_t DirectStatus = 0;
  int64_t ActiveStatus = 0;
  std::string IpAddress;
  int64_t Port = 0;
  std::string OfflineReason;
  std::string Username;
  std::string Password;
};

// One row of the event-code table; members named as its columns.
struct EventCodeRow {
  std::string EventName;
  std::string OriginalCode;
  int64_t EventType = 0;
  std::string CIDCode;
  std::string DSCCode;
  int64_t Enable = 0;
  std::string OriginalCodeExt;
  std::string Created_at;
  std::string Updated_at;
};

struct BackupObject {
  std::vector<ConfigRow> config;        // "config"; no rows: null
  std::vector<DeviceRow> device;        // "device"; no rows: null
  std::vector<EventCodeRow> eventCode;  // "eventCode"; no rows: null
  std::string version;                  // "version"; no CONFIG_VERSION row: ""
};

// Every row of the device / event-code table. Failures are returned, not logged.
[[nodiscard]] Status ReadAllDevices(Database& db, std::vector<DeviceRow>* rows);
[[nodiscard]] Status ReadAllEventCodes(Database& db, std::vector<EventCodeRow>* rows);

// The JSON text: members "config", "device", "eventCode", "version" in that
// order, row members in column order, empty lists as null, and the service's
// escaping (<, > and & as \u003c, \u003e, \u0026).
[[nodiscard]] std::string ToJson(const BackupObject& backup);

}  // namespace movara
