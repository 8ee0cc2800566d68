// The manitou plugin program.

#include <memory>

#include "plugin/manitou/manitou_protocol.h"
#include "plugin/program.h"

int main(int argc, char** argv) {
  // Passes the plugin name, the arguments and a factory that makes a new ManitouProtocol to the
  // shared program runner.
  return plugin::RunPluginProgram<manitou::Config>(
      "manitou", argc, argv, [] { return std::make_unique<manitou::ManitouProtocol>(); });
}
