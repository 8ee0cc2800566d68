#pragma once
// The movara program: options, configuration file, databases, export.
// Thread safety: meant for the program's main thread only.

#include <string>
#include <vector>

#include "common/clock.h"

namespace movara {

// Exit statuses.
enum class ExitCode : int {
  kOk = 0,
  kFailed = 1,     // configuration file, source path or export failed; no backup written
  kBadFlags = 2,   // unknown or malformed option (usage printed)
};

// Runs the program with `args` (without the program name); log set-up is the
// caller's. Returns the exit status. The password is -p, or the first line of
// -passwordFile (giving both is a command-line error); with neither, the
// built-in default is used and a warning goes to standard error. After a
// written backup its path is the one line on standard output.
[[nodiscard]] ExitCode RunMovara(const std::vector<std::string>& args, common::Clock& clock);

}  // namespace movara
