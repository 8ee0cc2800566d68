#pragma once
// A file the process removes when it ends: on an explicit request (the
// process is about to end itself) and when a termination signal ends it (the
// file is removed, then the signal takes its default course). On Windows the
// console's Ctrl-C, Ctrl-Break, close, log-off and shut-down events count as
// termination signals.
//
// Thread safety: RemoveFileAtExit once, from the main thread, before other
// threads may end the process; RemoveFileNow from any thread (it is
// async-signal-safe).

#include <string>

namespace platform {

// Remembers `path` (relative paths are resolved against the working directory
// now) and removes it when SIGTERM, SIGINT or SIGHUP (the console events on
// Windows) end the process. A later call replaces the path.
void RemoveFileAtExit(const std::string& path);

// Removes the remembered file, if any, at once.
void RemoveFileNow();

}  // namespace platform
