// The pomerin plugin program.

#include <memory>

#include "plugin/pomerin/pomerin_protocol.h"
#include "plugin/program.h"

// Runs the shared plugin program under the name "pomerin", with a factory lambda that makes a new
// PomerinProtocol each time it is called.
int main(int argc, char** argv) {
  return plugin::RunPluginProgram<pomerin::Config>(
      "pomerin", argc, argv, [] { return std::make_unique<pomerin::PomerinProtocol>(); });
}
