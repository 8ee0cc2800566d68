// How the programs start and end, seen from outside: --version and --help
// answer without side effects, and a plugin that ends leaves no socket file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/version.h"
#include "testing/child_process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Child;

// A fresh, empty directory for one test.
class Scratch {
 public:
  // The name ends in this process's id. The directory is removed first, so leftovers of an earlier
  // run do not count.
  explicit Scratch(const std::string& name)
      : path_(fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Scratch() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Only top-level names are listed, in directory_iterator's order, which is unspecified.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  fs::path path_;
};

struct Program {
  const char* name;
  const char* path;
};
const Program kPrograms[] = {
    {"pomerin", POMERIN_PROGRAM},       {"manitou", MANITOU_PROGRAM},
    {"tavisk", TAVISK_PROGRAM},         {"movara", MOVARA_PROGRAM},
    {"ketlin", KETLIN_PROGRAM},         {"converter-sim", CONVERTER_SIM},
    {"receiver-sim", RECEIVER_SIM},
};

TEST(ProgramLifecycle, VersionIsOneLineOnStandardOutputAndChangesNothing) {
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    Scratch dir("version");
    Child child({p.path, "--version"}, dir.path().string());
    std::string line;
    // Exactly one line is expected: the second ReadLine must fail because the output has ended.
    ASSERT_TRUE(child.ReadLine(&line));
    EXPECT_EQ(line + "\n", common::VersionLine(p.name));
    EXPECT_FALSE(child.ReadLine(&line));
    EXPECT_EQ(child.Wait(), 0);
    // The message after << is built only when the check fails, that is, when Entries is not empty,
    // so front() is valid there.
    EXPECT_TRUE(dir.Entries().empty()) << "left " << dir.Entries().front();
  }
}

// Help is checked only for the three plugins. Even the log directory a plugin run normally leaves
// must be absent.
TEST(ProgramLifecycle, HelpEndsAtOnceAndAPluginCreatesNoLogDirectory) {
  for (const char* plugin : {POMERIN_PROGRAM, MANITOU_PROGRAM, TAVISK_PROGRAM}) {
    SCOPED_TRACE(plugin);
    Scratch dir("help");
    Child child({plugin, "-h"}, dir.path().string());
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(dir.Entries().empty());
  }
}

// The plugin's ready line names the socket it listens on.
std::string SocketOf(Child& plugin) {
  std::string line;
  // Lines are read until one holds the marker, and the rest of that line is returned. It returns
  // "" if the output ends first.
  while (plugin.ReadLine(&line)) {
    const std::string marker = "ready: proto=unix addr=";
    size_t at = line.find(marker);
    if (at != std::string::npos) return line.substr(at + marker.size());
  }
  return "";
}

TEST(ProgramLifecycle, APluginEndedBySignalRemovesItsSocketFile) {
  Scratch dir("signal");
  Child plugin({POMERIN_PROGRAM}, dir.path().string());
  const std::string socket = SocketOf(plugin);
  ASSERT_EQ(socket.size(), 8u);
  ASSERT_TRUE(fs::exists(dir.path() / socket));
  EXPECT_EQ(plugin.Terminate(), 128 + SIGTERM);
  // This is checked after Terminate has returned the exit status, so the plugin has already ended.
  EXPECT_FALSE(fs::exists(dir.path() / socket));
}

TEST(ProgramLifecycle, APluginEndedByExitRemovesItsSocketFile) {
  Scratch dir("exit");
  // converter-sim ends the plugin with RilkoRpc.Exit(0).
  Child converter({CONVERTER_SIM, "--plugin", POMERIN_PROGRAM, "--workdir", dir.path().string(),
                   "call", "GetState", ""});
  std::string line;
  // The converter's output is read to its end before Wait, so output it has not yet written cannot
  // hold it up.
  while (converter.ReadLine(&line)) {
  }
  EXPECT_EQ(converter.Wait(), 0);
  // Only the plugin's log directory may remain; its socket file must be gone.
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"log"});
}

}  // namespace
