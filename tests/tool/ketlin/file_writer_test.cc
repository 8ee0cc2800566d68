#include "tool/ketlin/file_writer.h"

#include <gtest/gtest.h>

#include "tool/ketlin/test_util.h"

namespace ketlin {
namespace {

using ketlin_test::ScratchDir;

TEST(KetlinFileWriter, ReplacesAWorldReadableFileWithAnOwnerOnlyKey) {
  ScratchDir dir;
  ketlin_test::WriteFile(dir.File("server.key"), "an older and much longer content");
  ASSERT_EQ(::chmod(dir.File("server.key").c_str(), 0644), 0);

  Status s = WriteFileAtomically(dir.path(), "server.key", "new", FileKind::kPrivate);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(ketlin_test::ReadFile(dir.File("server.key")), "new");
  EXPECT_EQ(ketlin_test::ModeOf(dir.File("server.key")), 0600);
  EXPECT_EQ(dir.Names(), std::set<std::string>{"server.key"});
}

TEST(KetlinFileWriter, CertificateModeFollowsTheUmask) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileAtomically(dir.path(), "a.crt", "x", FileKind::kPublic).ok());
  EXPECT_EQ(ketlin_test::ModeOf(dir.File("a.crt")), ketlin_test::PublicFileMode());
}

TEST(KetlinFileWriter, FailureLeavesNoFileBehind) {
  ScratchDir dir;
  // The destination is a non-empty directory: the rename fails after the
  // temporary file was written.
  ASSERT_EQ(::mkdir(dir.File("rootCA.key").c_str(), 0700), 0);
  ketlin_test::WriteFile(dir.File("rootCA.key") + "/inside", "x");
  Status s = WriteFileAtomically(dir.path(), "rootCA.key", "secret", FileKind::kPrivate);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("rename " + dir.File("rootCA.key") + ": ", 0), 0u) << s.message();
  EXPECT_EQ(dir.Names(), std::set<std::string>{"rootCA.key"});

  s = WriteFileAtomically(dir.File("missing"), "rootCA.key", "secret", FileKind::kPrivate);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "open " + dir.File("missing") + "/rootCA.key: No such file or directory");
}

}  // namespace
}  // namespace ketlin
