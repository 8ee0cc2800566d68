#pragma once
// A converter installation built in a temporary directory for the export
// tests: configuration file, settings, device and event-code databases, with
// settings encrypted for a fixed processor id and device passwords encrypted
// with a test RSA key.

#include <cstdint>
#include <string>
#include <vector>

namespace movara_test {

inline constexpr char kProcessorId[] = "BFEBFBFF000906EA";
inline constexpr char kRandom[] = "q7Zr2mX9pL4w";

// A 1024-bit RSA key made once per test binary, as PKCS#1 PEM.
const std::string& TestKeyPem();
// The same key as PKCS#8 ("PRIVATE KEY") PEM.
std::string TestKeyPkcs8Pem();
// PKCS#1 v1.5 encryption with the test key's public half, in base64.
std::string RsaEncryptBase64(const std::string& plain);

// The settings cipher of the service: base64 of AES-256-CBC with PKCS#7,
// key = hex MD5(random + processorId), IV = its first 16 characters.
std::string EncryptSetting(const std::string& plain, const std::string& random = kRandom,
                           const std::string& processorId = kProcessorId);

// Runs SQL statements on a database file, creating it when missing.
void ExecSql(const std::string& path, const std::string& sql);
// Single-quoted SQL literal.
std::string SqlText(const std::string& text);

// The YAML configuration file of a working installation.
std::string DefaultYaml();

class Installation {
 public:
  // Builds the standard installation (see installation.cc for its content),
  // its settings encrypted for `processorId`.
  explicit Installation(const std::string& processorId = kProcessorId);
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // The installation directory, ending with "/" as the tool expects.
  const std::string& dir() const { return dir_; }
  // A directory for backups, ending with "/".
  const std::string& backupDir() const { return backupDir_; }
  std::string configDb() const { return dir_ + "/config.db"; }
  std::string deviceDb() const { return dir_ + "/device.db"; }
  std::string eventCodeDb() const { return dir_ + "/eventcode.db"; }

  void WriteYaml(const std::string& text);
  // Inserts or replaces one settings row.
  void PutConfig(const std::string& key, const std::string& content, int64_t encryptEnable);
  // The encryption of `plain` under this installation's settings key.
  std::string Encrypt(const std::string& plain) const { return EncryptSetting(plain, kRandom, processorId_); }
  // Files in backupDir(), sorted.
  std::vector<std::string> BackupFiles() const;

 private:
  std::string processorId_;
  std::string root_;
  std::string dir_;
  std::string backupDir_;
};

}  // namespace movara_test
