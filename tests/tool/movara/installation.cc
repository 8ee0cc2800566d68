/*
 * Builds the throwaway installation the movara tests run against, and the helpers that fill it.
 * The constructor makes a temporary root holding an install directory with etc/converter-api.yaml
 * and three SQLite files, plus a separate backup directory. The destructor removes the whole root.
 * Device passwords are RSA-encrypted with one key generated per test process, and that key's PEM
 * is also stored as CONFIG_PRIVATE. ExecSql opens, runs and closes a database for each statement
 * text, so every helper sees the results of earlier ones.
 */
#include "tool/movara/installation.h"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/crypto.h"
#include "common/encoding.h"
#include "platform/files.h"

namespace movara_test {
namespace {

// Returns the same key on every call; the static is made once per process and never freed.
EVP_PKEY* testKey() {
  // 1024 bits: generated in every test process, and the size does not matter here.
  static EVP_PKEY* key = EVP_RSA_gen(1024);
  return key;
}

// Encodes the test key's key pair as PEM; structure chooses the layout, with type-specific giving
// the RSA PRIVATE KEY form and PrivateKeyInfo the PKCS#8 PRIVATE KEY form.
std::string encodeKey(const char* structure) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(testKey(), OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", structure, nullptr);
  unsigned char* data = nullptr;
  size_t length = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &length), 1);
  OSSL_ENCODER_CTX_free(ctx);
  std::string pem(reinterpret_cast<char*>(data), length);
  // The encoder allocates the output, which is copied into the string and then freed with
  // OPENSSL_free.
  OPENSSL_free(data);
  return pem;
}

}  // namespace

const std::string& TestKeyPem() {
  // Encoded once and cached, so every call returns the same text.
  static const std::string pem = encodeKey("type-specific");
  return pem;
}

std::string TestKeyPkcs8Pem() { return encodeKey("PrivateKeyInfo"); }

std::string RsaEncryptBase64(const std::string& plain) {
  // The unique_ptr frees the context on every return path.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, testKey(), nullptr), &EVP_PKEY_CTX_free);
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  // PKCS#1 v1.5 encryption padding is randomized, so two calls on the same text give different
  // ciphertexts.
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  size_t length = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  // The first call, with a null output, only reports the needed length; the second writes the
  // ciphertext and may lower the length, hence the resize.
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in, plain.size()), 1);
  std::string out(length, '\0');
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, in, plain.size()),
            1);
  out.resize(length);
  return common::Base64Encode(out);
}

std::string EncryptSetting(const std::string& plain, const std::string& random, const std::string& processorId) {
  // The key is the MD5 hex of random followed by processorId, 32 characters, and its first 16
  // characters serve as the IV.
  const std::string key = common::Md5Hex(random + processorId);
  std::string cipher;
  std::string error;
  EXPECT_TRUE(common::AesCbcEncryptPkcs7(key, key.substr(0, 16), plain, &cipher, &error)) << error;
  // The config table stores the base64 of the ciphertext.
  return common::Base64Encode(cipher);
}

void ExecSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // sqlite3_open creates a missing file, so this also makes new databases; on failure the ASSERT
  // returns from ExecSql without running sql.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  // Test files need no durability; syncing every statement costs seconds.
  sqlite3_exec(db, "pragma synchronous = off", nullptr, nullptr, nullptr);
  // sql may hold several statements separated by semicolons, and all of them run in order.
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in " << sql;
  sqlite3_free(error);
  sqlite3_close(db);
}

// Quotes text as an SQL literal by doubling each single quote, e.g. it's becomes 'it''s'.
std::string SqlText(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Tests derive their variants from this text by substring or line removal, so each key sits on its
// own line and the text ends with a newline.
std::string DefaultYaml() {
  return R"(Name: converter-api
Host: 0.0.0.0
Port: 8888
SQLiteConf:
  ConfigDataSource: config.db
  DeviceDataSource: device.db
  EventCodeDataSource: eventcode.db
  EventDataSource: event.db
SyncTime: 30
ScanNum: 100
CacheExpire: 600
EventTotalNum: 100000
CloudConf:
  Domain: https://cloud.example.test
  CloudTimeout: 10
Auth:
  AccessSecret: not-a-real-secret
  AccessExpire: 86400
PluginPath: ./plugins
SecurityConnection: true
RegisterUrl: /register
GetSoftwareVersionUrl: /version
DownloadSoftwareUrl: /download
DefaultEventCodePath: ./etc/eventcode.json
)";
}

// The standard installation:
// - settings: the fixed-role rows, five exported rows (one stored in clear
//   with EncryptEnable 0, one with characters that JSON escapes), a version
//   and a row that is not exported; CONFIG_PRIVATE carries EncryptEnable 0
//   although it is encrypted;
// - two devices with RSA-encrypted passwords;
// - two event codes.
Installation::Installation(const std::string& processorId) : processorId_(processorId) {
  // Failing to make the temporary directory fails the test, but construction continues.
  std::string why;
  EXPECT_TRUE(platform::MakeTempDirectory("movara_test_", &root_, &why)) << why;
  // Both paths end with a slash, so callers append file names directly.
  dir_ = root_ + "/install/";
  backupDir_ = root_ + "/backup/";
  // etc must exist before WriteYaml writes the file into it.
  std::filesystem::create_directories(dir_ + "etc");
  std::filesystem::create_directories(backupDir_);
  WriteYaml(DefaultYaml());

  // Key is the primary key, so PutConfig's insert or replace overwrites any row with the same key.
  ExecSql(configDb(), "create table config (Key text primary key, Content text, EncryptEnable integer)");
  PutConfig("CONFIG_RANDOM", kRandom, 0);
  PutConfig("CONFIG_PUBLIC", "public key text", 0);
  PutConfig("CONFIG_PRIVATE", Encrypt(TestKeyPem()), 0);
  PutConfig("netConfig", Encrypt(R"({"ip":"192.168.1.20","mask":"255.255.255.0"})"), 1);
  PutConfig("cmsConfig", Encrypt(R"({"host":"<cms>&'a'"})"), 1);
  PutConfig("cmsOptions", R"({"retry":3})", 0);
  PutConfig("transConfig", Encrypt(R"({"mode":2})"), 2);
  PutConfig("CLOUDCONFIG", Encrypt(R"({"enable":true})"), 1);
  PutConfig("CONFIG_VERSION", Encrypt("V1.4.2"), 1);
  PutConfig("otherConfig", "not exported", 0);

  ExecSql(deviceDb(),
          "create table device (Id integer primary key, Key text, IsAdded integer, DeviceName text, "
          "DeviceSn text, DeviceId text, AddTime integer, BindTime integer, CloudStatus integer, "
          "DirectStatus integer, ActiveStatus integer, IpAddress text, Port integer, OfflineReason text, "
          "Username text, Password text)");
  // The first password holds characters that JSON escapes, and the export test checks how they
  // come out.
  ExecSql(deviceDb(), "insert into device values (1, 'k1', 1, 'Front door', 'SN001', 'D001', 1700000000, "
                      "1700000100, 1, 0, 1, '10.0.0.5', 8000, '', 'admin', " +
                          SqlText(RsaEncryptBase64("pa55<word>&")) + ")");
  ExecSql(deviceDb(), "insert into device values (2, 'k2', 0, 'Garage', 'SN002', 'D002', 1700000200, 0, 0, 1, "
                      "0, '10.0.0.6', 8001, 'timeout', 'user', " +
                          SqlText(RsaEncryptBase64("second")) + ")");

  ExecSql(eventCodeDb(),
          "create table eventCode (EventName text, OriginalCode text, EventType integer, CIDCode text, "
          "DSCCode text, Enable integer, OriginalCodeExt text, Created_at text, Updated_at text)");
  // The second row is the one the export test compares in full.
  ExecSql(eventCodeDb(), "insert into eventCode values ('Burglary', '0x1001', 1, '1130', 'BA', 1, '', "
                         "'2024-01-01 10:00:00', '2024-01-02 10:00:00'), "
                         "('Fire', '0x2001', 2, '1110', 'FA', 0, 'ext', '2024-01-01 11:00:00', "
                         "'2024-01-01 11:00:00')");
}

Installation::~Installation() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing in the destructor.
  std::filesystem::remove_all(root_, ec);
}

void Installation::WriteYaml(const std::string& text) {
  // trunc replaces any earlier YAML entirely, and binary mode writes the text byte for byte.
  std::ofstream out(dir_ + "etc/converter-api.yaml", std::ios::binary | std::ios::trunc);
  out << text;
}

void Installation::PutConfig(const std::string& key, const std::string& content, int64_t encryptEnable) {
  // The flag is inserted unquoted, so it is stored as an integer.
  ExecSql(configDb(), "insert or replace into config values (" + SqlText(key) + ", " + SqlText(content) + ", " +
                          std::to_string(encryptEnable) + ")");
}

std::vector<std::string> Installation::BackupFiles() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(backupDir_)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted so tests can compare against a fixed vector whatever the directory order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace movara_test
