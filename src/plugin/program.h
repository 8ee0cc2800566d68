#pragma once
// The program entry every plugin shares: log files in
// "./log/pluginlogs/<name>", the slow record "main enter!", an empty
// event-code table, the plugin object (made with the plugin's Protocol, its
// Init run) registered as "PluginObject", then the RPC server until no
// endpoint can be opened. The process that started the plugin (the
// converter) is watched from the start: when it ends, the plugin writes the
// error record "the converter (process <id>) has ended; the plugin ends with
// it" and ends as RilkoRpc.Exit(0) ends it. A failure that unwinds this is logged as
// "Recovered:..., stack:..."; the exit status is then 0.
//
// Thread safety: call once, from main.

#include <functional>
#include <memory>
#include <string_view>

#include "plugin/protocol.h"

namespace plugin {

template <typename ConfigT>
using ProtocolFactory = std::function<std::unique_ptr<Protocol<ConfigT>>()>;

// Runs the plugin program `name` ("pomerin", "manitou", "tavisk"). The plugin
// object lives until the process ends (RilkoRpc.Exit, the end of the
// converter or a termination signal ends it).
template <typename ConfigT>
[[nodiscard]] int RunPluginProgram(std::string_view name, int argc, char** argv,
                                   const ProtocolFactory<ConfigT>& makeProtocol);

}  // namespace plugin
