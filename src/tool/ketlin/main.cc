// ketlin: makes the TLS certificate chain of a converter installation, or
// signs a new intermediate or server certificate with an existing CA.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/applog.h"
#include "common/clock.h"
#include "common/flags.h"
#include "common/version.h"
#include "common/processor_id.h"
#include "platform/interfaces.h"
#include "tool/ketlin/cert_maker.h"
#include "tool/ketlin/options.h"

int main(int argc, char** argv) {
  try {
    applog::SetupConsole();
    ketlin::Options options;
    // argv[0] names the program in the usage text; the fixed name is used when argc is 0.
    common::FlagSet flags(argc > 0 ? argv[0] : "ketlin");
    ketlin::DefineFlags(flags, &options);
    bool version = false;
    flags.Bool("version", &version, false, "Print the version and exit.");
    // Skips argv[0] when present; with argc 0 the range is empty.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::string message;
    // Help prints the version line and usage and exits 0, while a parse error prints the message
    // and usage and exits 2, the same status as a failed run.
    switch (flags.TryParse(args, &message)) {
      case common::FlagSet::Outcome::kOk:
        break;
      case common::FlagSet::Outcome::kHelp:
        std::fputs((common::VersionLine("ketlin") + flags.Usage()).c_str(), stderr);
        return 0;
      case common::FlagSet::Outcome::kError:
        std::fprintf(stderr, "%s\n%s", message.c_str(), flags.Usage().c_str());
        return 2;
    }
    if (version) {
      std::fputs(common::VersionLine("ketlin").c_str(), stdout);
      return 0;
    }
    // Positional arguments are refused; every input comes through flags.
    if (!flags.Args().empty()) {
      std::fprintf(stderr, "unexpected argument: %s\n%s", flags.Args().front().c_str(), flags.Usage().c_str());
      return 2;
    }

    ketlin::Environment env;
    env.startUnix = common::SystemClock().NowUnix();
    // The lambdas defer the interface and processor lookups until Run calls them, so a mode that
    // never needs them never queries them.
    env.interfaceAddresses = [] { return platform::InterfaceAddresses(); };
    env.processorId = [] { return common::GetProcessorId(); };

    // The mode name is taken from the options alone and printed in both the ">>>" and the "<<< ...
    // Ok" progress lines.
    const std::string name(ketlin::ToText(ketlin::ChooseMode(options)));
    std::fprintf(stderr, ">>> %s\n", name.c_str());
    ketlin::Status status = ketlin::Run(options, env);
    if (!status.ok()) {
      std::fprintf(stderr, "%s\n", status.message().c_str());
      // Logging is shut down on both the success and the failure path; the exception path returns
      // without it.
      applog::Shutdown();
      return 2;
    }
    std::fprintf(stderr, "<<< %s Ok\n", name.c_str());
    applog::Shutdown();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
