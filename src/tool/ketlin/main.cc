// ketlin: makes the TLS certificate chain of a converter installation, or
// signs a new intermediate or server certificate with an existing CA.

#include <cstdio>
#include <exception>
#include <string>

#include "common/applog.h"
#include "common/clock.h"
#include "common/flags.h"
#include "common/processor_id.h"
#include "platform/interfaces.h"
#include "tool/ketlin/cert_maker.h"
#include "tool/ketlin/options.h"

int main(int argc, char** argv) {
  try {
    applog::SetupConsole();
    ketlin::Options options;
    common::FlagSet flags(argc > 0 ? argv[0] : "ketlin");
    ketlin::DefineFlags(flags, &options);
    flags.Parse(argc, argv);  // exits with 2 and the usage on a bad option
    if (!flags.Args().empty()) {
      std::fprintf(stderr, "unexpected argument: %s\n%s", flags.Args().front().c_str(), flags.Usage().c_str());
      return 2;
    }

    ketlin::Environment env;
    env.startUnix = common::SystemClock().NowUnix();
    env.interfaceAddresses = [] { return platform::InterfaceAddresses(); };
    env.processorId = [] { return common::GetProcessorId(); };

    const std::string name(ketlin::ToText(ketlin::ChooseMode(options)));
    std::fprintf(stderr, ">>> %s\n", name.c_str());
    ketlin::Status status = ketlin::Run(options, env);
    if (!status.ok()) {
      std::fprintf(stderr, "%s\n", status.message().c_str());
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
