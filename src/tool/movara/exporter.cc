/*
 * Gathers an installation's data and turns it into a backup file. Export runs getAllParams over
 * the three databases of the SvcContext, serialises the result with ToJson, encrypts it with
 * EncryptBackup and hands the text to WriteBackupFile. getAllParams needs CONFIG_PRIVATE from the
 * settings database before it can decrypt device passwords, and it treats a missing event-code
 * table as no event codes. WriteBackupFile writes an exclusively created temporary file in the
 * target directory, syncs and closes it, links it to the final name without replacing anything,
 * and removes the temporary name on every way out.
 */
#include "tool/movara/exporter.h"

#include <ctime>
#include <fmt/format.h>
#include <optional>

#include "common/applog.h"
#include "tool/movara/converter_config.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "platform/calendar.h"
#include "platform/files.h"
#include "tool/movara/rsa_key.h"

namespace movara {
namespace {

// Settings rows that go into the backup; CONFIG_VERSION becomes `version`.
constexpr std::string_view kExportedKeys[] = {"netConfig",   "cmsConfig",   "cmsOptions",
                                              "transConfig", "CLOUDCONFIG", kConfigVersion};

bool isExported(std::string_view key) {
  for (std::string_view k : kExportedKeys) {
    if (k == key) return true;
  }
  return false;
}

// The directory part of `path` ("." when it has none).
std::string directoryOf(const std::string& path) {
  // Example: "/a/b.backup" gives "/a", "/x" gives "/", and "x" gives ".".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The detail goes only to the log; the returned status always carries the fixed kWriteFailed text,
// whatever the cause.
Status writeFailed(size_t written, size_t total, const std::string& err) {
  applog::Error("export: sended {} total need to send {} err:{}", written, total, err);
  return Status::Error(kWriteFailed);
}

Status decryptDevicePasswords(const std::string& privateKeyPem, std::vector<DeviceRow>* devices) {
  // The key is parsed on the first device, so an installation with no devices needs the
  // CONFIG_PRIVATE row to exist but never needs it to parse.
  std::optional<RsaPrivateKey> key;
  for (DeviceRow& device : *devices) {
    if (!key) {
      key.emplace();
      Status s = RsaPrivateKey::Parse(privateKeyPem, &*key);
      if (!s.ok()) {
        applog::Error("getAllparameters: parse privateKey error, code:{}, reason:{}", static_cast<int>(s.code()),
                      s.text());
        return s;
      }
    }
    // A password that is not clean base64 is decrypted from the bytes
    // decoded before the first bad character, as the service does.
    std::string cipher;
    (void)common::Base64Decode(device.Password, &cipher);
    std::string plain;
    // One password that fails to decrypt stops the export; the devices before it already hold
    // plain text in the vector.
    Status s = key->Decrypt(cipher, &plain);
    if (!s.ok()) {
      applog::Error("getAllparameters: decrypt password of device {} error, reason:{}", device.DeviceSn, s.text());
      return s;
    }
    device.Password = std::move(plain);
  }
  return {};
}

}  // namespace

Status getAllParams(SvcContext& ctx, BackupObject* backup) {
  *backup = BackupObject{};
  std::vector<ConfigRow> rows;
  Status s = ReadAllConfig(ctx.SrcConfigClient, &rows);
  if (!s.ok()) {
    applog::Error("getAllparameters: get config list error, reason:{}", s.text());
    return s;
  }
  applog::Info("getAllparameters: configuration obtained.");

  // Rows keep the table's order; each listed key goes through GetConfig, so encrypted contents
  // come out decrypted.
  for (const ConfigRow& row : rows) {
    if (!isExported(row.Key)) continue;
    std::string content;
    s = GetConfig(ctx.SrcConfigClient, row.Key, &content);
    if (!s.ok()) {
      applog::Error("getAllparameters: getconfig {} error, reason:{}", row.Key, s.text());
      return s;
    }
    if (row.Key == kConfigVersion) {
      backup->version = std::move(content);
    } else {
      // EncryptEnable is copied from the table row even though the content is now plain text.
      backup->config.push_back(ConfigRow{row.Key, std::move(content), row.EncryptEnable});
    }
  }

  s = ReadAllDevices(ctx.SrcDeviceClient, &backup->device);
  if (!s.ok()) {
    applog::Error("getAllparameters: get device list error, reason:{}", s.text());
    return s;
  }
  applog::Info("getAllparameters: device list obtained.");

  std::string privateKey;
  // Required even when there are no devices: a missing CONFIG_PRIVATE row fails the export with
  // kNotFound.
  s = GetConfig(ctx.SrcConfigClient, kConfigPrivate, &privateKey);
  if (!s.ok()) {
    applog::Error("getAllparameters: get privateKey error, reason:{}", s.text());
    return s;
  }
  s = decryptDevicePasswords(privateKey, &backup->device);
  if (!s.ok()) return s;

  // The event-code table is optional; a failed look-up counts as absent.
  int64_t tables = 0;
  // Asks sqlite_master whether the table exists instead of reading it directly; a failed query is
  // treated the same as a count of 0.
  Status count = ctx.SrcEventCodeClient.Query(
      "sqlite_master", "select count(*) from sqlite_master where type='table' and name=?", {kEventCodeTable},
      [&](const Row& row) { return row.Int("count(*)", &tables); });
  if (!count.ok() || tables == 0) {
    applog::Info("getAllparameters: event code list not found.");
    return {};
  }
  s = ReadAllEventCodes(ctx.SrcEventCodeClient, &backup->eventCode);
  if (!s.ok()) {
    applog::Error("getAllparameters: get event code list error, reason:{}", s.text());
    return s;
  }
  applog::Info("getAllparameters: event code list obtained.");
  return {};
}

std::string BackupFileName(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  (void)platform::ToLocalTime(t, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1; a tm left zeroed formats
  // as year 1900, month 01, day 00.
  return fmt::format("converter_backup_{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}.backup", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

bool EncryptBackup(std::string_view json, std::string_view password, std::string* text, std::string* error) {
  // Key and IV are the same 16 MD5 bytes, so the same JSON and password always give the same text.
  const std::string key = common::Md5(password);
  std::string cipher;
  if (!common::AesCbcEncryptPkcs7(key, key, json, &cipher, error)) return false;
  *text = common::Base64Encode(cipher);
  return true;
}

bool DecryptBackup(std::string_view text, std::string_view password, std::string* json, std::string* error) {
  std::string cipher;
  if (!common::Base64Decode(text, &cipher)) {
    *error = "the backup is no base64 text";
    return false;
  }
  const std::string key = common::Md5(password);
  return common::AesCbcDecryptPkcs7(key, key, cipher, json, error);
}

Status WriteBackupFile(const std::string& path, std::string_view text) {
  const std::string dir = directoryOf(path);
  // A fresh temporary name, created exclusively and owner-only from the
  // first moment.
  std::string tempPath;
  std::string why;
  std::unique_ptr<platform::NewFile> file;
  // At most 100 names are tried; the loop goes on only when the name is already taken, and any
  // other creation failure ends it at once.
  for (int attempt = 0; attempt < 100 && file == nullptr; ++attempt) {
    tempPath = dir + "/.converter_backup_" +
               common::RandomString(6, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    bool exists = false;
    file = platform::NewFile::Create(tempPath, platform::FileAccess::kOwnerOnly, &why, &exists);
    if (file == nullptr && !exists) break;
  }
  // tempPath is the last name tried, so the message names the file that failed.
  if (file == nullptr) return writeFailed(0, text.size(), fmt::format("open {}: {}", tempPath, why));

  // The temporary name goes away on every way out: after a failure, and
  // after the link that gave the data its final name.
  struct TempGuard {
    // The guard is declared only after creation succeeded, so it never removes a file that another
    // process made under a clashing name.
    const std::string& path;
    ~TempGuard() { platform::RemoveFile(path); }
  } guard{tempPath};

  size_t written = 0;
  if (!file->Write(text, &written, &why)) {
    return writeFailed(written, text.size(), fmt::format("write {}: {}", tempPath, why));
  }
  // A write can succeed yet report fewer bytes than asked for, and that counts as a failure too.
  if (written != text.size()) return writeFailed(written, text.size(), "short write");
  // Synced before linking, so that once the final name exists its data is already on disk.
  if (!file->Sync(&why)) {
    return writeFailed(written, text.size(), fmt::format("sync {}: {}", tempPath, why));
  }
  if (!file->Close(&why)) {
    return writeFailed(written, text.size(), fmt::format("close {}: {}", tempPath, why));
  }
  // The final name never replaces an existing one, so an earlier backup of
  // the same second stays as it was.
  bool exists = false;
  // LinkNoReplace fails when `path` exists; on success the guard then removes the temporary name,
  // leaving the data under `path` alone.
  if (!platform::LinkNoReplace(tempPath, path, &exists, &why)) {
    if (exists) {
      Status s = Status::Error(fmt::format("backup file {} already exists", path));
      applog::Error("export: {}", s.text());
      return s;
    }
    return writeFailed(written, text.size(), fmt::format("link {}: {}", path, why));
  }
  // Make the new name durable as well; the data itself is synced already.
  platform::SyncDirectory(dir);
  return {};
}

Status Export(SvcContext& ctx, std::string_view password, const std::string& backupDir, common::Clock& clock,
              std::string* path) {
  BackupObject backup;
  Status s = getAllParams(ctx, &backup);
  if (!s.ok()) return s;
  const std::string json = ToJson(backup);
  std::string text;
  std::string error;
  if (!EncryptBackup(json, password, &text, &error)) {
    applog::Error("export: encrypt error, reason:{}", error);
    return Status::Error(error);
  }
  // Example: backupDir "/var/bk" gives "/var/bk/./converter_backup_….backup"; the "./" stays in
  // the path.
  const std::string filePath = WithTrailingSlash(backupDir) + "./" + BackupFileName(clock.NowUnix());
  s = WriteBackupFile(filePath, text);
  if (!s.ok()) return s;
  // Set only once the file exists under its final name.
  if (path != nullptr) *path = filePath;
  return {};
}

}  // namespace movara
