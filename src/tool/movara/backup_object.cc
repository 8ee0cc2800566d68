/*
 * Describes the JSON shape of a backup and fills its device and event code rows from the database.
 * The JsonFields overloads, chosen by pointer type, give types::json each record's key names and
 * members, and ToJson encodes a BackupObject with its nested rows through them. Each reader runs a
 * select-all query and copies named columns into a row struct through member pointers, stopping at
 * the first failing column or row.
 */
#include "tool/movara/backup_object.h"

#include <fmt/format.h>

#include "types/json.h"

namespace movara {

// The key names are the JSON keys exactly as written, case included; renaming one changes the
// backup format.
constexpr auto JsonFields(const ConfigRow*) {
  return types::json::Fields("ConfigRow",  //
                             types::json::Field{"Key", &ConfigRow::Key},
                             types::json::Field{"Content", &ConfigRow::Content},
                             types::json::Field{"EncryptEnable", &ConfigRow::EncryptEnable});
}

// A member not listed here is not written to the JSON.
constexpr auto JsonFields(const DeviceRow*) {
  using types::json::Field;
  return types::json::Fields("DeviceRow",  //
                             Field{"Id", &DeviceRow::Id}, Field{"Key", &DeviceRow::Key},
                             Field{"IsAdded", &DeviceRow::IsAdded}, Field{"DeviceName", &DeviceRow::DeviceName},
                             Field{"DeviceSn", &DeviceRow::DeviceSn}, Field{"DeviceId", &DeviceRow::DeviceId},
                             Field{"AddTime", &DeviceRow::AddTime}, Field{"BindTime", &DeviceRow::BindTime},
                             Field{"CloudStatus", &DeviceRow::CloudStatus},
                             Field{"DirectStatus", &DeviceRow::DirectStatus},
                             Field{"ActiveStatus", &DeviceRow::ActiveStatus},
                             Field{"IpAddress", &DeviceRow::IpAddress}, Field{"Port", &DeviceRow::Port},
                             Field{"OfflineReason", &DeviceRow::OfflineReason},
                             Field{"Username", &DeviceRow::Username}, Field{"Password", &DeviceRow::Password});
}

constexpr auto JsonFields(const EventCodeRow*) {
  using types::json::Field;
  return types::json::Fields("EventCodeRow",  //
                             Field{"EventName", &EventCodeRow::EventName},
                             Field{"OriginalCode", &EventCodeRow::OriginalCode},
                             Field{"EventType", &EventCodeRow::EventType},
                             Field{"CIDCode", &EventCodeRow::CIDCode}, Field{"DSCCode", &EventCodeRow::DSCCode},
                             Field{"Enable", &EventCodeRow::Enable},
                             Field{"OriginalCodeExt", &EventCodeRow::OriginalCodeExt},
                             Field{"Created_at", &EventCodeRow::Created_at},
                             Field{"Updated_at", &EventCodeRow::Updated_at});
}

// The nested rows are encoded through the overloads above; "config", "device", "eventCode" and
// "version" are the top-level keys.
constexpr auto JsonFields(const BackupObject*) {
  using types::json::Field;
  return types::json::Fields("BackupObject",  //
                             Field{"config", &BackupObject::config}, Field{"device", &BackupObject::device},
                             Field{"eventCode", &BackupObject::eventCode},
                             Field{"version", &BackupObject::version});
}

namespace {

// Reads each column named in `ints` / `texts` into its member.
template <typename R>
Status readColumns(const Row& row, R* out,
                   std::initializer_list<std::pair<std::string_view, int64_t R::*>> ints,
                   std::initializer_list<std::pair<std::string_view, std::string R::*>> texts) {
  // Integer columns are read before text columns; the first failure returns at once, leaving `out`
  // partly filled.
  for (const auto& [name, member] : ints) {
    Status s = row.Int(name, &(out->*member));
    if (!s.ok()) return s;
  }
  for (const auto& [name, member] : texts) {
    Status s = row.Text(name, &(out->*member));
    if (!s.ok()) return s;
  }
  return {};
}

}  // namespace

Status ReadAllDevices(Database& db, std::vector<DeviceRow>* rows) {
  // Cleared first, so the vector holds only this query's rows even if it held some before.
  rows->clear();
  return db.Query(kDeviceTable, fmt::format("select * from {}", kDeviceTable), {}, [&](const Row& row) {
    DeviceRow d;
    // This column list is kept separately from the JSON keys above; the flag, status, time and
    // port columns are read as integers, the rest as text.
    Status s = readColumns<DeviceRow>(
        row, &d,
        {{"Id", &DeviceRow::Id},
         {"IsAdded", &DeviceRow::IsAdded},
         {"AddTime", &DeviceRow::AddTime},
         {"BindTime", &DeviceRow::BindTime},
         {"CloudStatus", &DeviceRow::CloudStatus},
         {"DirectStatus", &DeviceRow::DirectStatus},
         {"ActiveStatus", &DeviceRow::ActiveStatus},
         {"Port", &DeviceRow::Port}},
        {{"Key", &DeviceRow::Key},
         {"DeviceName", &DeviceRow::DeviceName},
         {"DeviceSn", &DeviceRow::DeviceSn},
         {"DeviceId", &DeviceRow::DeviceId},
         {"IpAddress", &DeviceRow::IpAddress},
         {"OfflineReason", &DeviceRow::OfflineReason},
         {"Username", &DeviceRow::Username},
         {"Password", &DeviceRow::Password}});
    // A row whose columns fail is not added, while rows read before it stay in `rows`.
    if (s.ok()) rows->push_back(std::move(d));
    return s;
  });
}

Status ReadAllEventCodes(Database& db, std::vector<EventCodeRow>* rows) {
  rows->clear();
  return db.Query(kEventCodeTable, fmt::format("select * from {}", kEventCodeTable), {}, [&](const Row& row) {
    EventCodeRow e;
    // Only EventType and Enable are integers; Created_at and Updated_at are read as text.
    Status s = readColumns<EventCodeRow>(row, &e,
                                         {{"EventType", &EventCodeRow::EventType}, {"Enable", &EventCodeRow::Enable}},
                                         {{"EventName", &EventCodeRow::EventName},
                                          {"OriginalCode", &EventCodeRow::OriginalCode},
                                          {"CIDCode", &EventCodeRow::CIDCode},
                                          {"DSCCode", &EventCodeRow::DSCCode},
                                          {"OriginalCodeExt", &EventCodeRow::OriginalCodeExt},
                                          {"Created_at", &EventCodeRow::Created_at},
                                          {"Updated_at", &EventCodeRow::Updated_at}});
    // As with devices, a failing row is dropped and its status is what the callback returns.
    if (s.ok()) rows->push_back(std::move(e));
    return s;
  });
}

// Encodes whatever the members hold, e.g. vectors filled by ReadAllDevices and ReadAllEventCodes.
std::string ToJson(const BackupObject& backup) {
  // The record holds no floats, so encoding cannot fail.
  return types::json::Encode(backup);
}

}  // namespace movara
