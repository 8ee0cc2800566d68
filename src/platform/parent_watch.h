#pragma once
// The process that started this one, watched until it ends. A plugin that
// outlived the converter that started it would keep its CMS links and go on
// sending heartbeats for a site whose alarms can no longer reach it.
//
// Linux: a pidfd of the parent, which becomes readable when the parent ends;
// where the system gives no pidfd, the parent id is looked at every 200 ms
// (it changes when the parent ends and another process adopts this one).
// Windows: a handle to the parent process, which is signalled when it ends.
// Either way one thread of its own waits.
//
// Thread safety: ParentProcessId may be called from any thread; WatchParent
// once per process.

#include <functional>
#include <string>

namespace platform {

// The id of the process that started this one, or 0 when the system does
// not tell. On Linux a process whose starter has ended gets the id of the
// process that adopted it, so this is to be called first thing in main and
// its value handed to WatchParent.
[[nodiscard]] int ParentProcessId();

// Starts watching `parentId` (what ParentProcessId gave at start) on a thread
// of its own. When that process ends, or when it had ended already before
// the watch began (Linux: this process's parent is no longer `parentId`;
// Windows: no process with that id exists, or the one that has it started
// after this one), `onGone` runs once on that thread. Returns false with
// `error` set when the parent cannot be watched; `onGone` then never runs.
[[nodiscard]] bool WatchParent(int parentId, std::function<void()> onGone, std::string* error);

}  // namespace platform
