// The tavisk plugin program.

#include "rpc/plugin_main.h"

int main(int argc, char** argv) {
  return rilko::PluginMain("./log/pluginlogs/tavisk", argc, argv, [] {
    rilko::Register("PluginObject",
                    rilko::PlaceholderPluginMethods(R"({"version":"V1.004.0000000.0","type":"Sur-Gard"})"));
  });
}
