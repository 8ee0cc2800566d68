// The tavisk plugin program.

#include <memory>

#include "plugin/program.h"
#include "plugin/tavisk/tavisk_protocol.h"

int main(int argc, char** argv) {
  // Hands the program name, the arguments and a factory for a fresh TaviskProtocol to the shared
  // plugin runner, and returns its result as the exit status.
  return plugin::RunPluginProgram<tavisk::Config>(
      "tavisk", argc, argv, [] { return std::make_unique<tavisk::TaviskProtocol>(); });
}
