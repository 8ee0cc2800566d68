// The file seam: owner-only and public creation, names that are never
// replaced, replacing renames, and what an opened file is.

#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // MakeTempDirectory fills dir_ or explains the failure in why; each test gets a directory of
    // its own.
    ASSERT_TRUE(MakeTempDirectory("platform_files_", &dir_, &why)) << why;
  }
  // Removes the directory and everything the test created in it.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Creates name with the given access, writes content, syncs and closes it, then returns the
  // path. Returns "" if creation failed; its EXPECTs mark the test failed but let it go on.
  std::string Create(const std::string& name, FileAccess access, const std::string& content) {
    std::string why;
    auto file = NewFile::Create(Path(name), access, &why);
    EXPECT_NE(file, nullptr) << why;
    if (file == nullptr) return "";
    size_t written = 0;
    EXPECT_TRUE(file->Write(content, &written, &why)) << why;
    EXPECT_EQ(written, content.size());
    EXPECT_TRUE(file->Sync(&why)) << why;
    EXPECT_TRUE(file->Close(&why)) << why;
    return Path(name);
  }
  // Reads the whole file in binary mode; a file that cannot be opened gives an empty string.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
};

TEST_F(FilesTest, TempDirectoryAndPrivateFilesAreOwnerOnlyPublicOnesAreNot) {
  // The temporary directory is itself owner-only, not just the private files in it.
  EXPECT_TRUE(IsOwnerOnly(dir_));
  EXPECT_TRUE(IsOwnerOnly(Create("key", FileAccess::kOwnerOnly, "secret")));
  EXPECT_FALSE(IsOwnerOnly(Create("cert", FileAccess::kPublic, "public")));
  EXPECT_EQ(Read(Path("key")), "secret");
}

TEST_F(FilesTest, CreateRefusesAnExistingNameAndSaysSo) {
  Create("taken", FileAccess::kPublic, "first");
  std::string why;
  bool exists = false;
  // exists says the name is already taken, which tells this failure apart from the missing
  // directory below.
  EXPECT_EQ(NewFile::Create(Path("taken"), FileAccess::kOwnerOnly, &why, &exists), nullptr);
  EXPECT_TRUE(exists);
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(NewFile::Create(Path("no-such-dir/x"), FileAccess::kOwnerOnly, &why, &exists), nullptr);
  EXPECT_FALSE(exists);
  // The refused creations left the existing file as it was.
  EXPECT_EQ(Read(Path("taken")), "first");
}

TEST_F(FilesTest, LinkNeverReplacesRenameDoes) {
  Create("a", FileAccess::kOwnerOnly, "A");
  Create("b", FileAccess::kOwnerOnly, "B");
  std::string why;
  bool exists = false;
  // Linking onto an existing name fails with exists set and leaves b as it was.
  EXPECT_FALSE(LinkNoReplace(Path("a"), Path("b"), &exists, &why));
  EXPECT_TRUE(exists);
  EXPECT_EQ(Read(Path("b")), "B");
  // A new name becomes a second name for a, with the same content.
  EXPECT_TRUE(LinkNoReplace(Path("a"), Path("c"), &exists, &why)) << why;
  EXPECT_EQ(Read(Path("c")), "A");
  // A rename does replace b, and a no longer exists afterwards.
  EXPECT_TRUE(RenameReplacing(Path("a"), Path("b"), &why)) << why;
  EXPECT_EQ(Read(Path("b")), "A");
  EXPECT_FALSE(std::filesystem::exists(Path("a")));
  EXPECT_TRUE(RemoveFile(Path("c")));
  // Removing a file that is already gone returns false.
  EXPECT_FALSE(RemoveFile(Path("c")));
}

TEST_F(FilesTest, InputFileTellsRegularFilesFromDirectoriesAndReadsToTheEnd) {
  Create("data", FileAccess::kPublic, "0123456789");
  std::string why;
  auto file = InputFile::Open(Path("data"), true, &why);
  ASSERT_NE(file, nullptr) << why;
  bool regular = false;
  uint64_t size = 0;
  ASSERT_TRUE(file->Kind(&regular, &size, &why)) << why;
  EXPECT_TRUE(regular);
  EXPECT_EQ(size, 10u);
  char buffer[4];
  std::string got;
  // The 4-byte buffer forces several reads: the 10 bytes come as 4, 4 and 2, then a read of 0 ends
  // the loop.
  for (long n; (n = file->Read(buffer, &why)) > 0;) got.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(got, "0123456789");

  // A directory can be opened as well; Kind reports it as not regular.
  auto dir = InputFile::Open(dir_, true, &why);
  ASSERT_NE(dir, nullptr) << why;
  ASSERT_TRUE(dir->Kind(&regular, &size, &why)) << why;
  EXPECT_FALSE(regular);
  EXPECT_EQ(InputFile::Open(Path("missing"), true, &why), nullptr);
  EXPECT_FALSE(why.empty());
}

}  // namespace
}  // namespace platform
