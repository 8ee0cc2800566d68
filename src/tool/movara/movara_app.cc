/*
 * Runs the tool's command line: parses the flags, settles which password to use, checks and loads
 * the installation's configuration file, then runs Export over a SvcContext built from that
 * installation. Flag errors give kBadFlags, every later failure gives kFailed, and success, help
 * and -version give kOk. Errors go to the log or standard error; standard output gets only the
 * version line or the path of the written backup. RunMovara wraps run, so a standard exception
 * that escapes is logged and becomes kFailed.
 */
#include "tool/movara/movara_app.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "common/applog.h"
#include "common/flags.h"
#include "common/small_file.h"
#include "common/version.h"
#include "tool/movara/converter_config.h"
#include "tool/movara/exporter.h"
#include "tool/movara/svc_context.h"

namespace movara {
namespace {

// The password that protects a backup when none is given on the command line.
constexpr char kDefaultPassword[] = "fernox47";

// A password line longer than this is refused.
constexpr size_t kMaxPasswordLine = 4096;

bool fileExists(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw, and a failed check counts as not existing.
  return std::filesystem::exists(path, ec);
}

ExitCode run(const std::vector<std::string>& args, common::Clock& clock) {
  std::string sourceDir;
  std::string backupDir;
  std::string password;
  common::FlagSet flags("movara");
  flags.String("s", &sourceDir, "./", "converter source path");
  flags.String("d", &backupDir, "./", "converter backup generate path");
  flags.String("p", &password, kDefaultPassword, "converter backup encrypt password");
  std::string passwordFile;
  flags.String("passwordFile", &passwordFile, "",
               "file whose first line is the backup encrypt password (instead of -p)");
  bool version = false;
  flags.Bool("version", &version, false, "print the version and exit");
  std::string message;
  // Help is not an error: the usage goes to stderr and the exit code is kOk.
  switch (flags.TryParse(args, &message)) {
    case common::FlagSet::Outcome::kOk:
      break;
    case common::FlagSet::Outcome::kHelp:
      std::fputs((common::VersionLine("movara") + flags.Usage()).c_str(), stderr);
      return ExitCode::kOk;
    case common::FlagSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", message.c_str(), flags.Usage().c_str());
      return ExitCode::kBadFlags;
  }
  if (version) {
    std::fputs(common::VersionLine("movara").c_str(), stdout);
    return ExitCode::kOk;
  }
  // IsSet tells an explicit -p apart from its default, so the two password sources cannot both be
  // given.
  if (flags.IsSet("p") && flags.IsSet("passwordFile")) {
    std::fprintf(stderr, "give the password with -p or -passwordFile, not both\n%s", flags.Usage().c_str());
    return ExitCode::kBadFlags;
  }
  if (flags.IsSet("passwordFile")) {
    std::string error;
    // The first line replaces the -p default in `password`; an empty line is refused below instead
    // of falling back to the default.
    if (!common::ReadFirstLine(passwordFile, kMaxPasswordLine, &password, &error)) {
      applog::Error("main: password file {}: {}", passwordFile, error);
      return ExitCode::kFailed;
    }
    if (password.empty()) {
      applog::Error("main: password file {}: no password on its first line", passwordFile);
      return ExitCode::kFailed;
    }
  } else if (!flags.IsSet("p")) {
    // Only a warning: the export still runs with kDefaultPassword.
    std::fputs("warning: no -p or -passwordFile given: the backup is encrypted with the built-in default "
               "password\n",
               stderr);
  }
  // Reached only through an explicit empty -s, since the default is "./".
  if (sourceDir.empty()) {
    applog::Error("main: parameters invalid.");
    return ExitCode::kFailed;
  }
  applog::Info("main: get source path:{}", sourceDir);

  const std::string configPath = ConfigFilePath(sourceDir);
  // Checked up front, so a wrong -s gives this message rather than a loader error.
  if (!fileExists(configPath)) {
    applog::Error("main: source path error, please check movara path");
    applog::Error("main: the converter's configuration file {} does not exist", configPath);
    return ExitCode::kFailed;
  }
  applog::Info("main: loading config...");
  ConverterConfig config;
  Status s = LoadConverterConfig(configPath, &config);
  if (!s.ok()) {
    applog::Error("error: config file {}, {}", configPath, s.text());
    return ExitCode::kFailed;
  }
  // Only the SQLite section goes on; the rest of the record was only checked.
  SvcContext ctx(sourceDir, config.SQLiteConf);

  applog::Info("main: starting export parameters...");
  std::string backupPath;
  s = Export(ctx, password, backupDir, clock, &backupPath);
  if (!s.ok()) {
    applog::Error("main: export parameters error, reason:{}", s.text());
    return ExitCode::kFailed;
  }
  applog::Info("main: export parameters finished.");
  // The one line on standard output: where the backup went.
  std::printf("%s\n", std::filesystem::path(backupPath).lexically_normal().string().c_str());
  return ExitCode::kOk;
}

}  // namespace

ExitCode RunMovara(const std::vector<std::string>& args, common::Clock& clock) {
  try {
    return run(args, clock);
  } catch (const std::exception& e) {
    applog::Error("main: {}", e.what());
    return ExitCode::kFailed;
  }
}

}  // namespace movara
