// Runs the built program for what only the whole process shows: exit status
// and console messages.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/processor_id.h"
#include "tool/movara/exporter.h"
#include "tool/movara/installation.h"
#include "testing/line_ends.h"

namespace {

using movara_test::Installation;

struct Outcome {
  int status = -1;
  std::string output;  // standard output and standard error
};

// The program under test: the one just built, or the command in
// CMS_TEST_MOVARA ("wine <path>/movara.exe" runs the Windows build on the
// same installations).
bool underWine() { return std::getenv("CMS_TEST_MOVARA") != nullptr; }

// Splits the command on whitespace, so that "wine <path>" becomes two words and execvp looks up
// the first one on PATH; an unset or empty CMS_TEST_MOVARA falls back to the built binary.
std::vector<std::string> programCommand() {
  std::vector<std::string> words;
  const char* override = std::getenv("CMS_TEST_MOVARA");
  std::istringstream in(override != nullptr && *override != '\0' ? override : MOVARA_BINARY);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Runs the program in a child process and waits for it, so each call sees a fresh process with its
// own exit status; the output file is overwritten on each run.
Outcome runMovara(const std::vector<std::string>& args, const std::string& outputFile) {
  Outcome outcome;
  std::vector<std::string> command = programCommand();
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into `command`, which outlives the execvp call in the child.
  for (std::string& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // In the child, stdout goes to the file and stderr is duplicated onto it, so both streams
    // interleave in one file in the order they were written.
    FILE* out = std::freopen(outputFile.c_str(), "w", stdout);
    // 127 marks a child that could not redirect or start the program; it then fails the status
    // checks of each test.
    if (out == nullptr || ::dup2(::fileno(stdout), STDERR_FILENO) < 0) std::_Exit(127);
    ::execvp(argv[0], argv.data());
    std::_Exit(127);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal leaves status at -1, which matches no expected status.
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  // Read only after waitpid, when the child has closed the file and everything it wrote is on
  // disk.
  std::ifstream in(outputFile);
  std::ostringstream text;
  text << in.rdbuf();
  outcome.output = text.str();
  if (underWine()) {
    // The console lines of a Windows program end with CR LF, and it writes
    // the paths it was given with its own separator: read both as here.
    outcome.output = testing_support::LfLineEnds(std::move(outcome.output));
    for (char& ch : outcome.output) {
      if (ch == '\\') ch = '/';
    }
  }
  return outcome;
}

class MovaraBinary : public ::testing::Test {
 protected:
  // The program reads the real processor id; the installation is encrypted
  // for it.
  static std::string MachineId() {
    // Clears any test source so the id comes from the same place the spawned program reads it; a
    // mismatch would make every settings decryption fail.
    common::SetProcessorIdSourceForTest(nullptr);
    return common::GetProcessorId();
  }

  Outcome Run(std::vector<std::string> args) {
    // The output file sits next to the backup directory rather than in it, so it never shows up in
    // BackupFiles().
    return runMovara(args, (std::filesystem::path(install_.backupDir()) / ".." / "output.txt").string());
  }

  // Each test gets a fresh installation, built before the test body runs.
  Installation install_{MachineId()};
};

TEST_F(MovaraBinary, ExportSucceedsWithStatusZero) {
  Outcome o = Run({"-s", install_.dir(), "-d", install_.backupDir(), "-p", "s3cret-pass"});
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_NE(o.output.find("main: get source path:" + install_.dir()), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("main: export parameters finished."), std::string::npos) << o.output;
  EXPECT_EQ(o.output.find("s3cret-pass"), std::string::npos) << "the password reached the console";
  // Exactly one file: a successful export writes one backup and nothing else into the backup
  // directory.
  ASSERT_EQ(install_.BackupFiles().size(), 1u);
  EXPECT_TRUE(install_.BackupFiles()[0].starts_with("converter_backup_"));
}

TEST_F(MovaraBinary, FailuresEndWithStatusOneAndTheirMessage) {
  struct Case {
    const char* name;
    std::function<void(Installation&)> change;
    std::function<std::vector<std::string>(Installation&)> args;
    // message.replace below swaps only the first "<dir>" for dir(), which ends with "/".
    std::string message;  // "<dir>" stands for the installation directory
  };
  const Case cases[] = {
      {"configuration file missing",
       [](Installation& i) { std::filesystem::remove(i.dir() + "etc/converter-api.yaml"); },
       [](Installation& i) { return std::vector<std::string>{"-s", i.dir(), "-d", i.backupDir()}; },
       "main: the converter's configuration file <dir>./etc/converter-api.yaml does not exist"},
      {"configuration without a required key",
       [](Installation& i) {
         std::string yaml = movara_test::DefaultYaml();
         // Removes 13 characters, the length of "SyncTime: 30\n", leaving the rest of the default
         // file as it was.
         yaml.erase(yaml.find("SyncTime: 30\n"), 13);
         i.WriteYaml(yaml);
       },
       [](Installation& i) { return std::vector<std::string>{"-s", i.dir(), "-d", i.backupDir()}; },
       "error: config file <dir>./etc/converter-api.yaml, field SyncTime is not set"},
      {"export fails",
       [](Installation& i) { movara_test::ExecSql(i.deviceDb(), "update device set Password = 'AAAA'"); },
       [](Installation& i) { return std::vector<std::string>{"-s", i.dir(), "-d", i.backupDir()}; },
       "crypto/rsa: decryption error"},
      {"empty source path", [](Installation&) {},
       [](Installation& i) { return std::vector<std::string>{"-s", "", "-d", i.backupDir()}; },
       "main: parameters invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new installation per case, so one case's change does not carry over to the next.
    Installation install(MachineId());
    c.change(install);
    Outcome o = runMovara(c.args(install), install.dir() + "output.txt");
    EXPECT_EQ(o.status, 1) << o.output;
    std::string message = c.message;
    if (size_t at = message.find("<dir>"); at != std::string::npos) message.replace(at, 5, install.dir());
    EXPECT_NE(o.output.find(message), std::string::npos) << o.output;
    // A failing run must leave no partial backup behind.
    EXPECT_TRUE(install.BackupFiles().empty());
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The password comes from -p, from the first line of -passwordFile, or is the
// built-in default, which is then warned about; the path of the backup is
// printed.
TEST_F(MovaraBinary, PasswordSourcesAndTheBackupPath) {
  const std::string passwordFile = install_.dir() + "password.txt";
  // The CR LF ending must be stripped, while the space inside the first line is kept: the expected
  // password is "from-file pass".
  std::ofstream(passwordFile) << "from-file pass\r\nsecond line\n";
  const std::string warning = "the backup is encrypted with the built-in default password";
  struct Case {
    const char* name;
    std::vector<std::string> passwordArgs;
    const char* password;  // that the backup opens with
    bool warned;
  } cases[] = {
      {"-p", {"-p", "s3cret-pass"}, "s3cret-pass", false},
      {"-p with the default value", {"-p", "fernox47"}, "fernox47", false},
      {"-passwordFile", {"-passwordFile", passwordFile}, "from-file pass", false},
      {"neither", {}, "fernox47", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation install(MachineId());
    std::vector<std::string> args = {"-s", install.dir(), "-d", install.backupDir()};
    args.insert(args.end(), c.passwordArgs.begin(), c.passwordArgs.end());
    Outcome o = runMovara(args, install.dir() + "output.txt");
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(o.output.find(warning) != std::string::npos, c.warned) << o.output;
    ASSERT_EQ(install.BackupFiles().size(), 1u);
    const std::string path = install.backupDir() + install.BackupFiles()[0];
    // The backup's full path has to appear as a whole line of its own.
    EXPECT_NE(o.output.find("\n" + path + "\n"), std::string::npos) << o.output;
    std::string json, error;
    // Opening the backup with the password the case names proves which source the program actually
    // used.
    EXPECT_TRUE(movara::DecryptBackup(ReadFile(path), c.password, &json, &error)) << error;
  }
}

TEST_F(MovaraBinary, PasswordFileRefusals) {
  const std::string empty = install_.dir() + "empty.txt";
  // The first line is empty while later lines are not, so only the first line is looked at.
  std::ofstream(empty) << "\nsecond line\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {"both -p and -passwordFile", {"-p", "x", "-passwordFile", empty}, 2,
       "give the password with -p or -passwordFile, not both"},
      // Windows words it its own way ("File not found").
      {"missing file", {"-passwordFile", install_.dir() + "none.txt"}, 1,
       underWine() ? "none.txt: " : "No such file or directory"},
      {"empty first line", {"-passwordFile", empty}, 1, "no password on its first line"},
      {"endless device", {"-passwordFile", "/dev/zero"}, 1, "first line longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (underWine() && std::string(c.name) == "endless device") {
      std::cout << "[  SKIPPED ] " << c.name << ": a Windows program has no /dev/zero\n";
      continue;
    }
    std::vector<std::string> args = {"-s", install_.dir(), "-d", install_.backupDir()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // All cases share the fixture's installation; each one fails before it writes, so
    // BackupFiles() stays empty between cases.
    Outcome o = Run(args);
    EXPECT_EQ(o.status, c.status) << o.output;
    EXPECT_NE(o.output.find(c.message), std::string::npos) << o.output;
    EXPECT_TRUE(install_.BackupFiles().empty());
  }
}

TEST_F(MovaraBinary, HelpAndUnknownFlags) {
  Outcome help = Run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("converter backup encrypt password"), std::string::npos) << help.output;
  Outcome bad = Run({"-x", "1"});
  // Flag misuse ends with status 2, unlike the runtime failures above, which end with 1.
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.output.find("flag provided but not defined: -x"), std::string::npos) << bad.output;
}

}  // namespace
