#pragma once
// The program entry every plugin shares: log set-up, "main enter!", the
// plugin's registration, then the server until no endpoint can be opened.
//
// Thread safety: call once, from main.

#include <functional>
#include <map>
#include <string>

#include "rpc/server.h"

namespace rilko {

// Parses the command line (ParseFlags: -h and -version end the process
// there), sets up the plugin log files in `logDir`, writes the slow record
// "main enter!", calls `registerObjects` (which creates the plugin object and
// registers it), runs the server, and closes the log. A failure that unwinds
// this is logged as "Recovered:..., stack:...". Returns the process's exit
// status: 0 (a flag error or -help exits inside).
[[nodiscard]] int PluginMain(std::string_view program, const std::string& logDir, int argc,
                             char** argv, const std::function<void()>& registerObjects);

// A stand-in PluginObject: GetProtocol replies `protocolJson` (and writes the
// slow record "GetProtocol out:..."), KeepAlive replies empty, GetState
// replies "not runnig".
[[nodiscard]] std::map<std::string, Method> PlaceholderPluginMethods(const std::string& protocolJson);

}  // namespace rilko
