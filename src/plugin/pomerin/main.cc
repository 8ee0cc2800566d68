// The pomerin plugin program.

#include "rpc/plugin_main.h"

int main(int argc, char** argv) {
  return rilko::PluginMain("./log/pluginlogs/pomerin", argc, argv, [] {
    rilko::Register("PluginObject",
                    rilko::PlaceholderPluginMethods(R"({"version":"V1.004.0000000.0","type":"SIA DC-09"})"));
  });
}
