#include "plugin/program.h"

#include <string>

#include "common/applog.h"
#include "platform/parent_watch.h"
#include "plugin/event_code_handler.h"
#include "plugin/plugin_object.h"
#include "rpc/plugin_main.h"
#include "rpc/server.h"

namespace plugin {
namespace {

// A plugin serves the converter that started it and no one else: once that
// process has ended, the plugin ends the way RilkoRpc.Exit ends it.
void EndWithConverter(int converterId) {
  std::string error;
  const bool watching = platform::WatchParent(
      converterId,
      [converterId] {
        applog::Error("the converter (process {}) has ended; the plugin ends with it", converterId);
        rilko::EndProcess(0);
      },
      &error);
  if (!watching) {
    applog::Error("cannot watch the converter (process {}): {}; the plugin will not end with it",
                  converterId, error);
  }
}

}  // namespace

template <typename ConfigT>
int RunPluginProgram(std::string_view name, int argc, char** argv,
                     const ProtocolFactory<ConfigT>& makeProtocol) {
  // Noted before anything else: on Linux an orphan's parent id is that of
  // the process that adopted it.
  const int converterId = platform::ParentProcessId();
  const std::string logDir = "./log/pluginlogs/" + std::string(name);
  return rilko::PluginMain(name, logDir, argc, argv, [&makeProtocol, converterId] {
    EndWithConverter(converterId);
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
