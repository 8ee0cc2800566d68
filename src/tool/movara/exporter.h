#pragma once
// The export itself: collects the settings, devices and event codes of an
// installation, and writes them as one password-encrypted backup file.
// Thread safety: one export at a time per SvcContext.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "tool/movara/backup_object.h"
#include "tool/movara/status.h"
#include "tool/movara/svc_context.h"

namespace movara {

// The error text of a failed or short write of the backup file.
inline constexpr char kWriteFailed[] = "io: read/write on closed pipe";

// Collects everything the backup carries, with settings contents and device
// passwords decrypted. Stops at the first failure, which has been logged.
[[nodiscard]] Status getAllParams(SvcContext& ctx, BackupObject* backup);

// "converter_backup_YYYYMMDDhhmmss.backup" in local time.
[[nodiscard]] std::string BackupFileName(int64_t unixSeconds);

// Base64 (standard, padded, one line) of AES-128-CBC with PKCS#7 padding,
// key = IV = MD5(password). False (with an error text) only when the cipher
// library fails.
[[nodiscard]] bool EncryptBackup(std::string_view json, std::string_view password, std::string* text,
                                 std::string* error);
// The reverse, for checking a backup. False on a wrong password or bad text.
[[nodiscard]] bool DecryptBackup(std::string_view text, std::string_view password, std::string* json,
                                 std::string* error);

// Writes `text` as the new file `path` with owner-only permissions: through a
// temporary file in the same directory, synced, then linked into place. An
// existing file at `path` is never touched: that fails with "backup file
// <path> already exists". A failed or short write fails with
// "io: read/write on closed pipe" and leaves no file behind. Failures are
// logged.
[[nodiscard]] Status WriteBackupFile(const std::string& path, std::string_view text);

// Collects, serialises, encrypts with `password` and writes the file
// `backupDir` + "./" + BackupFileName(now of `clock`). On success `path`
// (optional) receives the file written. Failures are logged.
[[nodiscard]] Status Export(SvcContext& ctx, std::string_view password, const std::string& backupDir,
                            common::Clock& clock, std::string* path = nullptr);

}  // namespace movara
