#pragma once
// The converter service's settings table: reading one row by key, and the
// machine-bound decryption of the rows the service keeps encrypted.
// Thread safety: as the Database passed in (one thread at a time).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tool/movara/sqlite_db.h"
#include "tool/movara/status.h"

namespace movara {

inline constexpr char kConfigTable[] = "config";

// Keys with a fixed role.
inline constexpr char kConfigVersion[] = "CONFIG_VERSION";
inline constexpr char kConfigRandom[] = "CONFIG_RANDOM";    // never encrypted; seeds the settings key
inline constexpr char kConfigPublic[] = "CONFIG_PUBLIC";    // never encrypted
inline constexpr char kConfigPrivate[] = "CONFIG_PRIVATE";  // always encrypted; RSA key of device passwords

inline constexpr char kErrorNotFound[] = "Error Not Found";

// One row of the settings table.
struct ConfigRow {
  std::string Key;
  std::string Content;
  int64_t EncryptEnable = 0;
};

// Every row of the settings table, in the order SQLite returns them.
// Failures are returned, not logged.
[[nodiscard]] Status ReadAllConfig(Database& db, std::vector<ConfigRow>* rows);

// The content of the row `key`, decrypted when the row is encrypted
// (CONFIG_PRIVATE always, other keys when EncryptEnable > 0; CONFIG_PUBLIC
// and CONFIG_RANDOM never). No row: kNotFound "Error Not Found", not logged.
// Every other failure has been logged.
[[nodiscard]] Status GetConfig(Database& db, std::string_view key, std::string* content);

// Decrypts one stored content with the settings key of this machine (read
// from CONFIG_RANDOM and the processor id). Failures are logged; an unknown
// padding value fails with "pkcs5UnPadding fail".
[[nodiscard]] Status decryptConfContent(Database& db, std::string_view content, std::string* plain);

// The settings key text: 32 lower-case hex digits of MD5(random + processorId).
// Its 32 bytes are the AES-256 key, its first 16 the IV.
[[nodiscard]] std::string SettingsKey(std::string_view random, std::string_view processorId);

// Removes padding by the value of the last byte. Only a value larger than
// the data fails; content that is no padding at all can pass, which is how
// the service itself reads these rows.
[[nodiscard]] Status pkcs5UnPadding(std::string* data);

}  // namespace movara
