#include "plugin/program.h"

#include <string>

#include "plugin/event_code_handler.h"
#include "plugin/plugin_object.h"
#include "rpc/plugin_main.h"
#include "rpc/server.h"

namespace plugin {

template <typename ConfigT>
int RunPluginProgram(std::string_view name, int argc, char** argv,
                     const ProtocolFactory<ConfigT>& makeProtocol) {
  const std::string logDir = "./log/pluginlogs/" + std::string(name);
  return rilko::PluginMain(name, logDir, argc, argv, [&makeProtocol] {
    GetEventCodeHandlerInstance().Init();
    // Lives as long as the process: remote calls may still run when it ends.
    auto* object = new PluginObject<ConfigT>(makeProtocol());
    object->Init();
    rilko::Register("PluginObject", object->Methods());
  });
}

template int RunPluginProgram<types::ManitouProtocolConfig>(
    std::string_view, int, char**, const ProtocolFactory<types::ManitouProtocolConfig>&);
template int RunPluginProgram<types::TaviskProtocolConfig>(
    std::string_view, int, char**, const ProtocolFactory<types::TaviskProtocolConfig>&);
template int RunPluginProgram<types::PomerinProtocolConfig>(
    std::string_view, int, char**, const ProtocolFactory<types::PomerinProtocolConfig>&);

}  // namespace plugin
