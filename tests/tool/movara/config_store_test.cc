/*
 * Tests of the settings store: unpadding, the per-machine settings key, GetConfig's decryption of
 * rows in config.db, and ReadAllConfig's conversion of SQLite columns. GetConfigTest builds a
 * standard Installation and opens its settings database. It also pins the processor id source to
 * the id the installation encrypted with, so the key GetConfig derives matches. Tests that change
 * the id or the rows do so before calling GetConfig. Failures are checked both by the returned
 * Status text and by the error record captured from the application log.
 */
#include "tool/movara/config_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/applog.h"
#include "common/encoding.h"
#include "common/processor_id.h"
#include "tool/movara/installation.h"

namespace movara {
namespace {

using movara_test::Installation;

// The last byte is the count to strip: "abc\x01" loses one byte and leaves "abc", while a count
// above the length, as 5 on three bytes, fails.
TEST(Pkcs5UnPadding, RemovesByLastByteAndOnlyRejectsValuesLongerThanData) {
  struct Case {
    const char* name;
    std::string data;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"one byte of padding", std::string("abc\x01", 4), true, "abc"},
      {"whole block of padding", std::string(16, '\x10'), true, ""},
      {"value equal to the length", std::string("\x02\x02", 2), true, ""},
      // The value is not checked against the other padding bytes: content
      // that is no padding at all passes.
      {"inconsistent padding bytes pass", std::string("abc\x02", 4), true, "ab"},
      {"zero keeps everything", std::string("abc\x00", 4), true, std::string("abc\x00", 4)},
      {"value longer than the data", std::string("ab\x05", 3), false, ""},
      {"empty text", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = c.data;
    // Unpads in place; on success the string is shortened by the value of its last byte.
    Status s = pkcs5UnPadding(&data);
    EXPECT_EQ(s.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(data, c.want);
    } else {
      // Every rejection, empty text included, carries this one fixed text, and later tests show
      // GetConfig returns it unchanged.
      EXPECT_EQ(s.text(), "pkcs5UnPadding fail");
    }
  }
}

TEST(SettingsKey, IsHexMd5OfRandomFollowedByProcessorId) {
  EXPECT_EQ(SettingsKey("a", "bc"), "900150983cd24fb0d6963f7d28e17f72");  // MD5("abc")
  EXPECT_EQ(SettingsKey("", ""), "d41d8cd98f00b204e9800998ecf8427e");
}

class GetConfigTest : public ::testing::Test {
 protected:
  // Installation encrypted its rows under kProcessorId, so the same id must be reported here for
  // decryption to succeed.
  void SetUp() override { UseProcessorId(movara_test::kProcessorId); }
  // The source is global; resetting it keeps a replaced id from reaching later tests.
  void TearDown() override { common::SetProcessorIdSourceForTest(nullptr); }
  static void UseProcessorId(std::string id) {
    common::SetProcessorIdSourceForTest([id](std::string*) { return std::optional<std::string>(id); });
  }

  Installation install_;
  // Declared after install_, so the installation and its config.db exist before the Database is
  // made from its path.
  Database db_{install_.configDb()};
};

TEST_F(GetConfigTest, ReturnsContentDecryptedWhereTheRowIsEncrypted) {
  struct Case {
    const char* key;
    std::string want;
  };
  // Rows stored in clear (CONFIG_RANDOM, CONFIG_PUBLIC, cmsOptions) come back unchanged and the
  // others decrypted; the EncryptEnable flag alone does not decide, as CONFIG_PRIVATE with flag 0
  // shows.
  const Case cases[] = {
      {"CONFIG_RANDOM", movara_test::kRandom},
      {"CONFIG_PUBLIC", "public key text"},
      {"CONFIG_PRIVATE", movara_test::TestKeyPem()},  // EncryptEnable 0, decrypted anyway
      {"netConfig", R"({"ip":"192.168.1.20","mask":"255.255.255.0"})"},
      {"transConfig", R"({"mode":2})"},  // any EncryptEnable above 0
      {"cmsOptions", R"({"retry":3})"},  // EncryptEnable 0: as stored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string content;
    Status s = GetConfig(db_, c.key, &content);
    ASSERT_TRUE(s.ok()) << s.text();
    EXPECT_EQ(content, c.want);
  }
}

TEST_F(GetConfigTest, MissingKeyIsNotFoundWithoutLog) {
  applog::Capture log;
  // A miss must leave the output string as it was and log nothing.
  std::string content = "untouched";
  Status s = GetConfig(db_, "noSuchKey", &content);
  EXPECT_EQ(s.code(), StatusCode::kNotFound);
  EXPECT_EQ(s.text(), "Error Not Found");
  EXPECT_EQ(content, "untouched");
  EXPECT_TRUE(log.Records().empty());
}

TEST_F(GetConfigTest, KeyIsBoundNotSpliced) {
  std::string content;
  // The quotes would match every row if the key were pasted into the query text; NotFound shows it
  // is compared as one literal value.
  Status s = GetConfig(db_, "x' or '1'='1", &content);
  EXPECT_EQ(s.code(), StatusCode::kNotFound);
}

TEST_F(GetConfigTest, RowOfAnotherMachineFailsThePaddingCheck) {
  // A different id gives a different key, so the stored ciphertext decrypts to bytes whose last
  // byte fails the padding check.
  UseProcessorId("0000000000000001");
  applog::Capture log;
  std::string content;
  Status s = GetConfig(db_, "CONFIG_VERSION", &content);
  EXPECT_EQ(s.text(), "pkcs5UnPadding fail");
  EXPECT_TRUE(log.Contains(applog::Category::kError, "pkcs5UnPadding fail"));
}

TEST_F(GetConfigTest, UndecryptableContentFailsWithLog) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"not base64", "%%%not-base64%%%", "illegal base64 data in settings content"},
      {"not whole blocks", common::Base64Encode("12345"), "crypto/cipher: input not full blocks"},
      {"empty", "", "pkcs5UnPadding fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewrites netConfig with EncryptEnable 1 so each content goes through decryption: base64
    // decoding fails first, then the block-size check, and empty content decodes to nothing, which
    // unpadding rejects.
    install_.PutConfig("netConfig", c.content, 1);
    applog::Capture log;
    std::string content;
    Status s = GetConfig(db_, "netConfig", &content);
    EXPECT_EQ(s.text(), c.error);
    EXPECT_TRUE(log.Contains(applog::Category::kError, c.error));
  }
}

TEST_F(GetConfigTest, EncryptedRowWithoutRandomFails) {
  // Without the random value no key can be made; the caller sees the plain not-found text while
  // the log names the missing row.
  movara_test::ExecSql(install_.configDb(), "delete from config where Key = 'CONFIG_RANDOM'");
  applog::Capture log;
  std::string content;
  Status s = GetConfig(db_, "netConfig", &content);
  EXPECT_EQ(s.text(), "Error Not Found");
  EXPECT_TRUE(log.Contains(applog::Category::kError, "CONFIG_RANDOM"));
}

TEST(DatabaseTest, MissingFileFailsAtQueryAndIsNotCreated) {
  Installation install;
  const std::string path = install.dir() + "absent.db";
  // Opening does not touch the file; the failure shows up at the first query, and the file must
  // still not exist afterwards.
  Database db(path);
  std::vector<ConfigRow> rows;
  Status s = ReadAllConfig(db, &rows);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(s.text().empty());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DatabaseTest, NullOrNonNumericColumnsFailTheRead) {
  struct Case {
    const char* name;
    const char* insert;
    const char* error;
  };
  const Case cases[] = {
      {"NULL content", "insert into config values ('a', NULL, 0)", "converting NULL to string"},
      {"text flag", "insert into config values ('a', 'x', 'yes')", "converting \"yes\" to int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation install;
    movara_test::ExecSql(install.configDb(), std::string("delete from config; ") + c.insert);
    Database db(install.configDb());
    std::vector<ConfigRow> rows;
    Status s = ReadAllConfig(db, &rows);
    EXPECT_NE(s.text().find(c.error), std::string::npos) << s.text();
  }
}

TEST(DatabaseTest, NumericTextAndIntegersConvertLikeTheService) {
  Installation install;
  // Columns without a declared type keep the stored kind of each value.
  movara_test::ExecSql(install.configDb(),
                       "drop table config; create table config (Key, Content, EncryptEnable);"
                       "insert into config values ('a', 42, '7')");
  Database db(install.configDb());
  std::vector<ConfigRow> rows;
  // An integer Content comes back as its decimal text and a numeric text flag as its number.
  ASSERT_TRUE(ReadAllConfig(db, &rows).ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Content, "42");
  EXPECT_EQ(rows[0].EncryptEnable, 7);
}

}  // namespace
}  // namespace movara
