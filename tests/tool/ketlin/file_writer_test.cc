/*
 * Tests WriteFileAtomically against a real directory. When it replaces a file, the old file is
 * kept under the next unused numeric suffix and a "kept X as Y" line goes to stderr. New files get
 * 0600 for private content and 0644 for public content whatever the umask. A failed write leaves
 * the directory as it was and returns a message that names the failing step and path. Each test
 * gets its own ScratchDir, so Names() can check the exact set of entries.
 */
#include "tool/ketlin/file_writer.h"

#include <gtest/gtest.h>

#include "tool/ketlin/test_util.h"

namespace ketlin {
namespace {

using ketlin_test::ScratchDir;

// Because server.key.1 already exists, the kept copy must go to .2. The old content is longer than
// "new", so an exact read of server.key shows the new file carries no leftover tail of old bytes.
TEST(KetlinFileWriter, KeepsTheFileItReplacesUnderTheNextFreeNumber) {
  ScratchDir dir;
  ketlin_test::WriteFile(dir.File("server.key"), "an older and much longer content");
  // 0640 matches neither target mode, so the check at 27 shows the kept file keeps its own mode
  // while the replacement gets 0600.
  ASSERT_EQ(::chmod(dir.File("server.key").c_str(), 0640), 0);
  ketlin_test::WriteFile(dir.File("server.key.1"), "oldest");

  // The notice about the kept file is written to stderr, so it is captured here to be matched
  // exactly.
  testing::internal::CaptureStderr();
  Status s = WriteFileAtomically(dir.path(), "server.key", "new", FileKind::kPrivate);
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(said, "kept " + dir.File("server.key") + " as " + dir.File("server.key.2") + "\n");
  EXPECT_EQ(ketlin_test::ReadFile(dir.File("server.key")), "new");
  EXPECT_EQ(ketlin_test::ModeOf(dir.File("server.key")), 0600);
  EXPECT_EQ(ketlin_test::ReadFile(dir.File("server.key.2")), "an older and much longer content");
  EXPECT_EQ(ketlin_test::ModeOf(dir.File("server.key.2")), 0640);
  EXPECT_EQ(ketlin_test::ReadFile(dir.File("server.key.1")), "oldest");
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"server.key", "server.key.1", "server.key.2"}));
}

TEST(KetlinFileWriter, ModesAreSetWhateverTheUmask) {
  // 0277 also clears the owner's write bit, yet the written modes must still come out exact.
  for (mode_t mask : {0000, 0022, 0077, 0277}) {
    SCOPED_TRACE(mask);
    ScratchDir dir;
    // The umask is process-wide, so the old value is put back before the checks.
    const mode_t before = ::umask(mask);
    ASSERT_TRUE(WriteFileAtomically(dir.path(), "a.crt", "x", FileKind::kPublic).ok());
    ASSERT_TRUE(WriteFileAtomically(dir.path(), "a.key", "x", FileKind::kPrivate).ok());
    ::umask(before);
    EXPECT_EQ(ketlin_test::ModeOf(dir.File("a.crt")), 0644);
    EXPECT_EQ(ketlin_test::ModeOf(dir.File("a.key")), 0600);
  }
}

TEST(KetlinFileWriter, FailureLeavesNoFileBehind) {
  ScratchDir dir;
  // The destination is a non-empty directory: the rename fails after the
  // temporary file was written.
  ASSERT_EQ(::mkdir(dir.File("rootCA.key").c_str(), 0700), 0);
  ketlin_test::WriteFile(dir.File("rootCA.key") + "/inside", "x");
  Status s = WriteFileAtomically(dir.path(), "rootCA.key", "secret", FileKind::kPrivate);
  EXPECT_FALSE(s.ok());
  // rfind with position 0 is a starts-with test: the message begins with "rename <path>: " and is
  // followed by system error text.
  EXPECT_EQ(s.message().rfind("rename " + dir.File("rootCA.key") + ": ", 0), 0u) << s.message();
  // Only the blocking directory remains, so the temporary file was removed after the failed
  // rename.
  EXPECT_EQ(dir.Names(), std::set<std::string>{"rootCA.key"});

  // A target directory that doesn't exist fails at open, and the message gives the full path and
  // the system's error text.
  s = WriteFileAtomically(dir.File("missing"), "rootCA.key", "secret", FileKind::kPrivate);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "open " + dir.File("missing") + "/rootCA.key: No such file or directory");
}

}  // namespace
}  // namespace ketlin
