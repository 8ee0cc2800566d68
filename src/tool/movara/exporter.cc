#include "tool/movara/exporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <optional>

#include "common/applog.h"
#include "tool/movara/converter_config.h"
#include "common/crypto.h"
#include "common/encoding.h"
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

std::string errnoText(int err) { return std::strerror(err); }

// Closes a descriptor on every way out.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int reset() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The directory part of `path` ("." when it has none).
std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status writeFailed(size_t written, size_t total, const std::string& err) {
  applog::Error("export: sended {} total need to send {} err:{}", written, total, err);
  return Status::Error(kWriteFailed);
}

Status decryptDevicePasswords(const std::string& privateKeyPem, std::vector<DeviceRow>* devices) {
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
  s = GetConfig(ctx.SrcConfigClient, kConfigPrivate, &privateKey);
  if (!s.ok()) {
    applog::Error("getAllparameters: get privateKey error, reason:{}", s.text());
    return s;
  }
  s = decryptDevicePasswords(privateKey, &backup->device);
  if (!s.ok()) return s;

  // The event-code table is optional; a failed look-up counts as absent.
  int64_t tables = 0;
  Status count = ctx.SrcEventCodeClient.Query(
      "select count(*) from sqlite_master where type='table' and name=?", {kEventCodeTable},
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
  localtime_r(&t, &local);
  return fmt::format("converter_backup_{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}.backup", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

bool EncryptBackup(std::string_view json, std::string_view password, std::string* text, std::string* error) {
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
  std::string tempPath = dir + "/.converter_backup_XXXXXX";
  // mkstemp opens with O_CREAT | O_EXCL and mode 0600.
  UniqueFd fd(::mkstemp(tempPath.data()));
  if (fd.get() < 0) return writeFailed(0, text.size(), fmt::format("open {}: {}", tempPath, errnoText(errno)));

  // The temporary name goes away on every way out: after a failure, and
  // after the link that gave the data its final name.
  struct TempGuard {
    const std::string& path;
    ~TempGuard() { ::unlink(path.c_str()); }
  } guard{tempPath};

  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return writeFailed(written, text.size(), fmt::format("write {}: {}", tempPath, errnoText(errno)));
    }
    if (n == 0) return writeFailed(written, text.size(), "short write");
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    return writeFailed(written, text.size(), fmt::format("sync {}: {}", tempPath, errnoText(errno)));
  }
  if (fd.reset() != 0) {
    return writeFailed(written, text.size(), fmt::format("close {}: {}", tempPath, errnoText(errno)));
  }
  // link(2) never replaces an existing name, so an earlier backup of the same
  // second stays as it was.
  if (::link(tempPath.c_str(), path.c_str()) != 0) {
    int err = errno;
    if (err == EEXIST) {
      Status s = Status::Error(fmt::format("backup file {} already exists", path));
      applog::Error("export: {}", s.text());
      return s;
    }
    return writeFailed(written, text.size(), fmt::format("link {}: {}", path, errnoText(err)));
  }
  // Make the new name durable as well; the data itself is synced already.
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) (void)::fsync(dirFd.get());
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
  const std::string filePath = WithTrailingSlash(backupDir) + "./" + BackupFileName(clock.NowUnix());
  s = WriteBackupFile(filePath, text);
  if (!s.ok()) return s;
  if (path != nullptr) *path = filePath;
  return {};
}

}  // namespace movara
