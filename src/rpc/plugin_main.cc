/*
 * Runs the start-up sequence every plugin process shares, and builds a placeholder method table.
 * PluginMain parses flags first, then opens the log and calls the plugin's registration callback,
 * then hands control to Run. Any exception thrown from registration or serving is logged rather
 * than propagated. PlaceholderPluginMethods returns three inline methods that answer without
 * touching any shared state.
 */
#include "rpc/plugin_main.h"

#include <exception>
#include <typeinfo>

#include "common/applog.h"

namespace rilko {

int PluginMain(std::string_view program, const std::string& logDir, int argc, char** argv,
               const std::function<void()>& registerObjects) {
  // Help and version requests end here, before the log directory exists.
  ParseFlags(program, argc, argv);
  // Runs only after ParseFlags has returned, so the log files are never created for a run that
  // ParseFlags ends with an exit.
  applog::SetupPluginFiles(logDir);
  applog::Slow("main enter!");
  try {
    // Registration has to finish before Run, because Register aborts once the server is running.
    registerObjects();
    (void)Run(argc, argv);
  } catch (const std::exception& e) {
    // The "stack" slot holds the implementation-defined name of the exception's dynamic type, not
    // a backtrace.
    applog::Error("Recovered:{}, stack:{}", e.what(), typeid(e).name());
  } catch (...) {
    applog::Error("Recovered:unknown failure, stack:");
  }
  applog::Shutdown();
  // The result is 0 whatever happened, including when Run returned 1 because no endpoint opened,
  // or when an exception was caught.
  return 0;
}

std::map<std::string, Method> PlaceholderPluginMethods(const std::string& protocolJson) {
  // All three entries are kInline, so they answer on the reading thread and never wait.
  return {
      {"GetProtocol", Method(
                          [protocolJson](const std::string&) {
                            // The lambda holds its own copy of protocolJson, so the map stays
                            // valid after the caller's string is gone.
                            applog::Slow("GetProtocol out:{}", protocolJson);
                            return CallResult{protocolJson, {}};
                          },
                          MethodKind::kInline)},
      {"KeepAlive", Method([](const std::string&) { return CallResult{}; }, MethodKind::kInline)},
      {"GetState", Method([](const std::string&) { return CallResult{"not runnig", {}}; }, MethodKind::kInline)},
  };
}

}  // namespace rilko
