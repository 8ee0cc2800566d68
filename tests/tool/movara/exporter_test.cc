/*
 * Tests of the backup export: the file name, the password cipher, and Export. Export reads
 * settings, devices and event codes from an installation, decrypts them, builds one JSON text,
 * encrypts it with the password and writes it to the backup directory. ExportTest holds a standard
 * Installation that cases can replace with Reinstall before changing a database or the YAML, along
 * with a fake clock that fixes the backup name and the processor id the installation encrypted
 * with. RunExport reloads the YAML on each call, so a changed file takes effect. ExportJson reads
 * the written file back and decrypts it with the same password.
 */
#include "tool/movara/exporter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "common/applog.h"
#include "common/encoding.h"
#include "common/processor_id.h"
#include "platform/files.h"
#include "testing/time_zone.h"
#include "tool/movara/installation.h"

namespace movara {
namespace {

using movara_test::Installation;

// The password every export here encrypts with and every check decrypts with.
constexpr char kPassword[] = "fernox47";

std::string readFile(const std::string& path) {
  // Binary mode so the backup text is compared byte for byte; an unreadable path yields an empty
  // string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void useProcessorId(std::string id) {
  // The id is copied into the lambda, so the source stays valid after the caller's string is gone.
  common::SetProcessorIdSourceForTest([id](std::string*) { return std::optional<std::string>(id); });
}

TEST(BackupFileName, IsLocalTimeWithSecondsPadded) {
  // The name uses local time, so the zone is set first and restored at the end.
  ASSERT_TRUE(testing_support::SetTimeZone("UTC"));
  EXPECT_EQ(BackupFileName(1711029909), "converter_backup_20240321140509.backup");
  EXPECT_EQ(BackupFileName(946684800), "converter_backup_20000101000000.backup");
  ASSERT_TRUE(testing_support::SetTimeZone("JST-9"));  // UTC+9, no daylight saving
  // The same instant nine hours ahead: only the hour changes, from 14 to 23.
  EXPECT_EQ(BackupFileName(1711029909), "converter_backup_20240321230509.backup");
  testing_support::RestoreTimeZone();
}

TEST(BackupCipher, IsBase64OfAes128CbcWithMd5KeyAndIv) {
  // MD5("fernox47") as key and IV; 15 bytes of JSON take one block with one
  // byte of padding, 16 bytes take a second block of padding only.
  for (const std::string& json : {std::string("{\"version\":\"\"}"), std::string(16, 'a'), std::string()}) {
    std::string text;
    std::string error;
    ASSERT_TRUE(EncryptBackup(json, kPassword, &text, &error)) << error;
    // The base64 text is a single line at every length.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    std::string cipher;
    ASSERT_TRUE(common::Base64Decode(text, &cipher));
    // PKCS#7 padding always adds at least one byte: 15 bytes give 16, 16 give 32 and 0 give 16.
    EXPECT_EQ(cipher.size(), (json.size() / 16 + 1) * 16);
    std::string back;
    ASSERT_TRUE(DecryptBackup(text, kPassword, &back, &error)) << error;
    EXPECT_EQ(back, json);
    // Another password does not give the text back.
    EXPECT_FALSE(DecryptBackup(text, "another", &back, &error) && back == json);
  }
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override { useProcessorId(movara_test::kProcessorId); }
  void TearDown() override { common::SetProcessorIdSourceForTest(nullptr); }

  // When path is given, it receives the written file's path; the config is reloaded from the
  // installation's YAML on each call.
  Status RunExport(std::string* path = nullptr) {
    ConverterConfig config;
    Status s = LoadConverterConfig(ConfigFilePath(install().dir()), &config);
    EXPECT_TRUE(s.ok()) << s.text();
    SvcContext ctx(install().dir(), config.SQLiteConf);
    // The clock decides the file name through its current second.
    return Export(ctx, kPassword, install().backupDir(), clock_, path);
  }

  Installation& install() { return *install_; }
  // Starts over with a fresh standard installation.
  void Reinstall() { install_ = std::make_unique<Installation>(); }

  // Runs an export that must succeed and returns the decrypted JSON text.
  std::string ExportJson() {
    std::string path;
    Status s = RunExport(&path);
    EXPECT_TRUE(s.ok()) << s.text();
    std::string json;
    std::string error;
    EXPECT_TRUE(DecryptBackup(readFile(path), kPassword, &json, &error)) << error;
    return json;
  }

  void ExpectNoBackup() { EXPECT_TRUE(install().BackupFiles().empty()); }

  // A pointer so Reinstall can replace the whole installation, temporary directory included,
  // between cases.
  std::unique_ptr<Installation> install_ = std::make_unique<Installation>();
  // Stays at one instant until Advance is called, so two exports in a row share a name.
  common::FakeClock clock_;
};

TEST_F(ExportTest, BackupDirectoryWithoutTrailingSlashStillReceivesTheFile) {
  ConverterConfig config;
  ASSERT_TRUE(LoadConverterConfig(ConfigFilePath(install().dir()), &config).ok());
  SvcContext ctx(install().dir(), config.SQLiteConf);
  std::string dir = install().backupDir();
  // Drops the trailing slash to show that Export still puts the file inside the directory.
  dir.pop_back();
  std::string path;
  ASSERT_TRUE(Export(ctx, kPassword, dir, clock_, &path).ok());
  EXPECT_EQ(install().BackupFiles(), std::vector<std::string>{BackupFileName(clock_.NowUnix())});
}

TEST_F(ExportTest, FullExportDecryptsBackToEveryMember) {
  std::string path;
  applog::Capture log;
  ASSERT_TRUE(RunExport(&path).ok());
  // The name is joined to the directory with "./" between them.
  EXPECT_EQ(path, install().backupDir() + "./" + BackupFileName(clock_.NowUnix()));
  EXPECT_EQ(install().BackupFiles(), std::vector<std::string>{BackupFileName(clock_.NowUnix())});
  // One info record for each of the three sources read.
  for (const char* line : {"getAllparameters: configuration obtained.", "getAllparameters: device list obtained.",
                           "getAllparameters: event code list obtained."}) {
    EXPECT_TRUE(log.Contains(applog::Category::kInfo, line)) << line;
  }

  const std::string text = readFile(path);
  // The file holds one base64 line with no line breaks.
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  std::string raw;
  std::string error;
  ASSERT_TRUE(DecryptBackup(text, kPassword, &raw, &error)) << error;

  // Member order, escaping and the exact row layout of the service.
  EXPECT_TRUE(raw.starts_with("{\"config\":[{\"Key\":\"netConfig\",\"Content\":")) << raw;
  EXPECT_TRUE(raw.ends_with(",\"version\":\"V1.4.2\"}")) << raw;
  EXPECT_NE(raw.find(R"({"Key":"cmsConfig","Content":"{\"host\":\"\u003ccms\u003e\u0026'a'\"}","EncryptEnable":1})"),
            std::string::npos)
      << raw;
  // The whole first device row in member order, with Password decrypted.
  EXPECT_NE(raw.find(R"({"Id":1,"Key":"k1","IsAdded":1,"DeviceName":"Front door","DeviceSn":"SN001",)"
                     R"("DeviceId":"D001","AddTime":1700000000,"BindTime":1700000100,"CloudStatus":1,)"
                     R"("DirectStatus":0,"ActiveStatus":1,"IpAddress":"10.0.0.5","Port":8000,)"
                     R"("OfflineReason":"","Username":"admin","Password":"pa55\u003cword\u003e\u0026"})"),
            std::string::npos)
      << raw;
  // Positions of the four top-level members, to check the order config, device, eventCode,
  // version.
  const size_t config = raw.find("\"config\":"), device = raw.find("\"device\":"),
               eventCode = raw.find("\"eventCode\":"), version = raw.find("\"version\":");
  EXPECT_LT(config, device);
  EXPECT_LT(device, eventCode);
  EXPECT_LT(eventCode, version);

  const nlohmann::json j = nlohmann::json::parse(raw);
  ASSERT_EQ(j.size(), 4u);
  struct Setting {
    const char* key;
    const char* content;
    int encryptEnable;
  };
  // Only these five settings are exported, in stored order, with decrypted content and
  // EncryptEnable as stored; fixed-role rows and otherConfig are left out, and CONFIG_VERSION
  // becomes the version member.
  const Setting settings[] = {
      {"netConfig", R"({"ip":"192.168.1.20","mask":"255.255.255.0"})", 1},
      {"cmsConfig", R"({"host":"<cms>&'a'"})", 1},
      {"cmsOptions", R"({"retry":3})", 0},  // stored in clear, exported as stored
      {"transConfig", R"({"mode":2})", 2},
      {"CLOUDCONFIG", R"({"enable":true})", 1},
  };
  ASSERT_EQ(j["config"].size(), std::size(settings));
  for (size_t i = 0; i < std::size(settings); ++i) {
    SCOPED_TRACE(settings[i].key);
    const nlohmann::json& row = j["config"][i];
    EXPECT_EQ(row.size(), 3u);
    EXPECT_EQ(row["Key"], settings[i].key);
    EXPECT_EQ(row["Content"], settings[i].content);
    EXPECT_EQ(row["EncryptEnable"], settings[i].encryptEnable);
  }

  ASSERT_EQ(j["device"].size(), 2u);
  const nlohmann::json& second = j["device"][1];
  // All sixteen device columns, with Password decrypted from its RSA ciphertext.
  EXPECT_EQ(second.size(), 16u);
  EXPECT_EQ(second["Id"], 2);
  EXPECT_EQ(second["Key"], "k2");
  EXPECT_EQ(second["IsAdded"], 0);
  EXPECT_EQ(second["DeviceName"], "Garage");
  EXPECT_EQ(second["DeviceSn"], "SN002");
  EXPECT_EQ(second["DeviceId"], "D002");
  EXPECT_EQ(second["AddTime"], 1700000200);
  EXPECT_EQ(second["BindTime"], 0);
  EXPECT_EQ(second["CloudStatus"], 0);
  EXPECT_EQ(second["DirectStatus"], 1);
  EXPECT_EQ(second["ActiveStatus"], 0);
  EXPECT_EQ(second["IpAddress"], "10.0.0.6");
  EXPECT_EQ(second["Port"], 8001);
  EXPECT_EQ(second["OfflineReason"], "timeout");
  EXPECT_EQ(second["Username"], "user");
  EXPECT_EQ(second["Password"], "second");

  ASSERT_EQ(j["eventCode"].size(), 2u);
  // Parsed and compared as JSON, so member order inside the event code row is not checked here.
  const nlohmann::json want = nlohmann::json::parse(
      R"({"EventName":"Fire","OriginalCode":"0x2001","EventType":2,"CIDCode":"1110","DSCCode":"FA","Enable":0,)"
      R"("OriginalCodeExt":"ext","Created_at":"2024-01-01 11:00:00","Updated_at":"2024-01-01 11:00:00"})");
  EXPECT_EQ(j["eventCode"][1], want);
  EXPECT_EQ(j["version"], "V1.4.2");

  // Nothing that is not exported leaks into the backup.
  for (const char* absent : {"otherConfig", "CONFIG_PRIVATE", "CONFIG_PUBLIC", "CONFIG_RANDOM", "RSA PRIVATE KEY"}) {
    EXPECT_EQ(raw.find(absent), std::string::npos) << absent;
  }
}

TEST_F(ExportTest, BackupFileIsOwnerOnly) {
  std::string path;
  ASSERT_TRUE(RunExport(&path).ok());
  ASSERT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_TRUE(platform::IsOwnerOnly(path));
}

TEST_F(ExportTest, EmptyListsAndMissingVersionAreNullAndEmpty) {
  struct Case {
    const char* name;
    std::function<void(Installation&)> change;
    const char* want;
    const char* info;
  };
  // Each case starts from a fresh installation: an absent or empty list is written as null and a
  // missing version as an empty string, and each export still succeeds with its info record.
  const Case cases[] = {
      {"no eventCode table",
       [](Installation& i) { movara_test::ExecSql(i.eventCodeDb(), "drop table eventCode"); },
       "\"eventCode\":null", "getAllparameters: event code list not found."},
      {"no event-code database configured",
       [](Installation& i) {
         std::string yaml = movara_test::DefaultYaml();
         const std::string line = "  EventCodeDataSource: eventcode.db\n";
         // Removing the line leaves EventCodeDataSource empty, which the export treats like a
         // missing table.
         yaml.erase(yaml.find(line), line.size());
         i.WriteYaml(yaml);
       },
       "\"eventCode\":null", "getAllparameters: event code list not found."},
      {"empty eventCode table", [](Installation& i) { movara_test::ExecSql(i.eventCodeDb(), "delete from eventCode"); },
       "\"eventCode\":null", "getAllparameters: event code list obtained."},
      {"no CONFIG_VERSION row",
       [](Installation& i) { movara_test::ExecSql(i.configDb(), "delete from config where Key = 'CONFIG_VERSION'"); },
       "\"version\":\"\"}", "getAllparameters: device list obtained."},
      {"no devices", [](Installation& i) { movara_test::ExecSql(i.deviceDb(), "delete from device"); },
       "\"device\":null", "getAllparameters: device list obtained."},
      {"no exported settings",
       [](Installation& i) {
         // Keeps only the rows whose key begins with CONFIG, so the fixed-role rows and the
         // version remain for decryption.
         movara_test::ExecSql(i.configDb(), "delete from config where Key not like 'CONFIG_%'");
       },
       "{\"config\":null,", "getAllparameters: configuration obtained."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reinstall();
    c.change(install());
    applog::Capture log;
    const std::string json = ExportJson();
    EXPECT_NE(json.find(c.want), std::string::npos) << json;
    EXPECT_TRUE(log.Contains(applog::Category::kInfo, c.info));
  }
}

TEST_F(ExportTest, DecryptionFailuresStopTheExportWithoutFile) {
  struct Case {
    const char* name;
    std::function<void(Installation&)> change;
    const char* error;  // the failure returned
    const char* log;    // the record that names it
  };
  // Each case breaks one input that Export must read or decrypt; the whole export stops with that
  // error, logs it and writes no file.
  const Case cases[] = {
      {"setting of another machine",
       [](Installation& i) {
         // This text under this id does not pass the padding check (about one
         // in six wrong-key decryptions would, and is then exported as is).
         i.PutConfig("netConfig", movara_test::EncryptSetting("V1.4.2", movara_test::kRandom, "0000000000000001"), 1);
       },
       "pkcs5UnPadding fail", "getAllparameters: getconfig netConfig error, reason:pkcs5UnPadding fail"},
      {"private key missing",
       [](Installation& i) { movara_test::ExecSql(i.configDb(), "delete from config where Key = 'CONFIG_PRIVATE'"); },
       "Error Not Found", "getAllparameters: get privateKey error, reason:Error Not Found"},
      {"private key holds no PEM block",
       [](Installation& i) { i.PutConfig("CONFIG_PRIVATE", i.Encrypt("no key here"), 1); }, "decode failed",
       "code:10, reason:decode failed"},
      {"password is no ciphertext",
       [](Installation& i) {
         // Valid base64 but no ciphertext of the test key, so RSA decryption fails and the log
         // names the device's serial.
         movara_test::ExecSql(i.deviceDb(), "update device set Password = 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' where Id = 2");
       },
       "crypto/rsa: decryption error", "SN002"},
      {"password is no base64",
       [](Installation& i) { movara_test::ExecSql(i.deviceDb(), "update device set Password = '**' where Id = 1"); },
       "crypto/rsa: decryption error", "SN001"},
      {"event-code table of another layout",
       [](Installation& i) {
         movara_test::ExecSql(i.eventCodeDb(), "drop table eventCode; create table eventCode (EventName text);"
                                               "insert into eventCode values ('x')");
       },
       "reading table eventCode of <eventcode.db>: sql: missing column \"EventType\"",
       "getAllparameters: get event code list error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reinstall();
    c.change(install());
    applog::Capture log;
    Status s = RunExport();
    std::string error = c.error;
    // The expected text holds a 14-character placeholder for the event-code database path,
    // replaced here by the real path, which differs per installation.
    if (size_t at = error.find("<eventcode.db>"); at != std::string::npos) {
      error.replace(at, 14, install().eventCodeDb());
    }
    EXPECT_EQ(s.text(), error);
    EXPECT_TRUE(log.Contains(applog::Category::kError, c.log));
    // A failure must leave the backup directory empty.
    ExpectNoBackup();
  }
}

// What cannot be read is named: the database file and the table.
TEST_F(ExportTest, FailuresNameTheFileAndTableTheyCouldNotRead) {
  struct Case {
    const char* name;
    std::function<void(Installation&)> change;
    std::function<std::string(Installation&)> error;
  };
  const Case cases[] = {
      {"settings database missing", [](Installation& i) { std::filesystem::remove(i.configDb()); },
       [](Installation& i) {
         // The message names the table and the file; opening does not create the removed
         // config.db.
         return "reading table config of " + i.configDb() + ": unable to open database file (no such file)";
       }},
      {"device table missing", [](Installation& i) { movara_test::ExecSql(i.deviceDb(), "drop table device"); },
       [](Installation& i) { return "reading table device of " + i.deviceDb() + ": no such table: device"; }},
      {"settings database of another kind",
       [](Installation& i) {
         // Truncates the file and writes plain text, so SQLite refuses it as a database.
         std::ofstream(i.configDb(), std::ios::trunc) << "not a database, but long enough to be read as one......";
       },
       [](Installation& i) { return "reading table config of " + i.configDb() + ": file is not a database"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reinstall();
    c.change(install());
    applog::Capture log;
    Status s = RunExport();
    EXPECT_EQ(s.text(), c.error(install()));
    // The same full text goes into the error record.
    EXPECT_TRUE(log.Contains(applog::Category::kError, c.error(install()))) << "the log names it too";
    ExpectNoBackup();
  }
}

TEST_F(ExportTest, PasswordWithBadBase64TailUsesTheBytesBeforeIt) {
  // A stray character after a valid ciphertext: the decoded prefix is used.
  movara_test::ExecSql(install().deviceDb(), "update device set Password = Password || '!' where Id = 2");
  // The exported password is still the decrypted "second", so the appended character did not spoil
  // decoding.
  const std::string json = ExportJson();
  EXPECT_NE(json.find("\"Password\":\"second\""), std::string::npos) << json;
}

TEST_F(ExportTest, SecondExportInTheSameSecondFailsAndKeepsTheFirst) {
  std::string first;
  ASSERT_TRUE(RunExport(&first).ok());
  const std::string before = readFile(first);

  applog::Capture log;
  // The same clock second gives the same file name, and the export must refuse instead of
  // overwriting.
  Status s = RunExport();
  EXPECT_EQ(s.text(), "backup file " + first + " already exists");
  EXPECT_TRUE(log.Contains(applog::Category::kError, "already exists"));
  EXPECT_EQ(readFile(first), before);
  EXPECT_EQ(install().BackupFiles().size(), 1u);  // no temporary file left

  // One second later the name changes, and the export succeeds beside the first file.
  clock_.Advance(std::chrono::seconds(1));
  std::string next;
  ASSERT_TRUE(RunExport(&next).ok());
  EXPECT_NE(next, first);
  EXPECT_EQ(install().BackupFiles().size(), 2u);
}

TEST_F(ExportTest, UnwritableBackupDirectoryIsAWriteFailure) {
  ConverterConfig config;
  ASSERT_TRUE(LoadConverterConfig(ConfigFilePath(install().dir()), &config).ok());
  SvcContext ctx(install().dir(), config.SQLiteConf);
  applog::Capture log;
  // The directory name is used as given, so "<dir>" + "./" names "<dir>./".
  Status s = Export(ctx, kPassword, install().backupDir() + "missing", clock_);
  // A missing directory shows up as the generic write failure, and the log reports 0 bytes sent.
  EXPECT_EQ(s.text(), kWriteFailed);
  EXPECT_TRUE(log.Contains(applog::Category::kError, "export: sended 0 total need to send "));
  ExpectNoBackup();
}

}  // namespace
}  // namespace movara
