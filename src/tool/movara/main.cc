// movara: exports the settings, devices and event codes of a converter
// installation into one password-encrypted backup file.

#include <string>
#include <vector>

#include "common/applog.h"
#include "common/clock.h"
#include "tool/movara/movara_app.h"

int main(int argc, char** argv) {
  applog::SetupConsole();
  std::vector<std::string> args(argv + 1, argv + argc);
  movara::ExitCode code = movara::RunMovara(args, common::SystemClock());
  applog::Shutdown();
  return static_cast<int>(code);
}
