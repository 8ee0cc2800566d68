// A backup write that the file system cuts short (a file size limit, set in
// a child process) leaves no file behind.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "common/applog.h"
#include "tool/movara/exporter.h"
#include "tool/movara/installation.h"

namespace movara {
namespace {

using movara_test::Installation;

TEST(WriteBackupFile, ShortWriteLeavesNoFile) {
  Installation install;
  const std::string path = install.backupDir() + "out.backup";
  // In a child process: a file size limit makes the write come up short.
  auto shortWrite = [&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    applog::Capture log;
    Status s = WriteBackupFile(path, std::string(1000, 'A'));
    bool good = s.text() == kWriteFailed && log.Contains("export: sended 100 total need to send 1000") &&
                std::filesystem::is_empty(install.backupDir());
    std::_Exit(good ? 0 : 1);
  };
  EXPECT_EXIT(shortWrite(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace movara
