/*
 * Reads rows of the settings table and turns their stored contents into plain text. queryConfig
 * fetches one row by key with the key as a bound parameter. GetConfig uses queryConfig and hands
 * the rows it treats as encrypted to decryptConfContent. decryptConfContent looks up CONFIG_RANDOM
 * in the same database, derives the key with SettingsKey, base64-decodes and AES-CBC-decrypts the
 * content, then strips padding with pkcs5UnPadding. ReadAllConfig lists the whole table for
 * callers that pick keys themselves, and nothing is kept between calls.
 */
#include "tool/movara/config_store.h"

#include <fmt/format.h>

#include "common/applog.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/processor_id.h"

namespace movara {
namespace {

// Reads the three columns in order and stops at the first one that fails; the fields already read
// stay filled in `out`.
Status readConfigRow(const Row& row, ConfigRow* out) {
  Status s = row.Text("Key", &out->Key);
  if (s.ok()) s = row.Text("Content", &out->Content);
  if (s.ok()) s = row.Int("EncryptEnable", &out->EncryptEnable);
  return s;
}

// The single row `key`; kNotFound when there is none. Logs nothing.
Status queryConfig(Database& db, std::string_view key, ConfigRow* out) {
  bool found = false;
  // The table name is a constant; the key is always a bound parameter.
  const std::string sql = fmt::format("select * from {} where Key = ? limit 1", kConfigTable);
  // With limit 1 the callback runs at most once; `found` tells an empty result apart from a row
  // that was found but failed to read, which comes back in s instead.
  Status s = db.Query(kConfigTable, sql, {std::string(key)}, [&](const Row& row) {
    found = true;
    return readConfigRow(row, out);
  });
  if (!s.ok()) return s;
  if (!found) return Status(StatusCode::kNotFound, kErrorNotFound);
  return {};
}

}  // namespace

Status ReadAllConfig(Database& db, std::vector<ConfigRow>* rows) {
  // Cleared first, so a failure midway leaves only the rows read before it and nothing from an
  // earlier call.
  rows->clear();
  return db.Query(kConfigTable, fmt::format("select * from {}", kConfigTable), {}, [&](const Row& row) {
    ConfigRow r;
    Status s = readConfigRow(row, &r);
    if (s.ok()) rows->push_back(std::move(r));
    return s;
  });
}

std::string SettingsKey(std::string_view random, std::string_view processorId) {
  std::string seed(random);
  seed.append(processorId);
  // The random text comes first, then the processor id, so the same database yields a different
  // key on a machine with another processor id.
  return common::Md5Hex(seed);
}

Status pkcs5UnPadding(std::string* data) {
  // An empty text has no last byte to read.
  if (data->empty()) return Status::Error("pkcs5UnPadding fail");
  // Example: 32 bytes ending in 0x04 lose their last 4 bytes, a last byte of 0x40 (64) is more
  // than 32 and fails, and 0 removes nothing.
  size_t unpadding = static_cast<unsigned char>(data->back());
  if (unpadding > data->size()) return Status::Error("pkcs5UnPadding fail");
  data->resize(data->size() - unpadding);
  return {};
}

Status decryptConfContent(Database& db, std::string_view content, std::string* plain) {
  ConfigRow random;
  Status s = queryConfig(db, kConfigRandom, &random);
  if (!s.ok()) {
    applog::Error("decryptConfContent: get {} error, reason:{}", kConfigRandom, s.text());
    return s;
  }
  const std::string key = SettingsKey(random.Content, common::GetProcessorId());
  std::string cipher;
  if (!common::Base64Decode(content, &cipher)) {
    s = Status::Error("illegal base64 data in settings content");
    applog::Error("decryptConfContent: {}", s.text());
    return s;
  }
  // AES works on 16-byte blocks, so 40 decoded bytes fail here and 48 pass on to the cipher.
  if (cipher.size() % 16 != 0) {
    s = Status::Error("crypto/cipher: input not full blocks");
    applog::Error("decryptConfContent: {}", s.text());
    return s;
  }
  std::string error;
  if (!common::AesCbcDecryptNoPadding(key, std::string_view(key).substr(0, 16), cipher, plain, &error)) {
    s = Status::Error(error);
    applog::Error("decryptConfContent: {}", s.text());
    return s;
  }
  s = pkcs5UnPadding(plain);
  if (!s.ok()) applog::Error("decryptConfContent: {}", s.text());
  return s;
}

Status GetConfig(Database& db, std::string_view key, std::string* content) {
  ConfigRow row;
  Status s = queryConfig(db, key, &row);
  // A missing row goes back unlogged, so callers can treat absence as an ordinary case.
  if (s.code() == StatusCode::kNotFound) return s;
  if (!s.ok()) {
    applog::Error("GetConfig: key {} error, reason:{}", key, s.text());
    return s;
  }
  // These two keys are tested before EncryptEnable, so they come back as stored even when their
  // row is flagged as encrypted.
  if (key == kConfigPublic || key == kConfigRandom) {
    *content = std::move(row.Content);
    return {};
  }
  // CONFIG_PRIVATE is decrypted whatever its EncryptEnable value is.
  if (key == kConfigPrivate || row.EncryptEnable > 0) return decryptConfContent(db, row.Content, content);
  *content = std::move(row.Content);
  return {};
}

}  // namespace movara
