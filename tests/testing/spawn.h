#pragma once
// Starting a program that is tied to nothing: it shares this process's
// standard input, output and error, this process does not wait for it, and
// (on Windows) it is put in no job of its own. Tests use it to make a
// process whose parent can then be ended alone.
//
// Thread safety: may be called from any thread.

#include <string>
#include <vector>

namespace testing_support {

// Starts `path` with `args`; its process id, or -1.
[[nodiscard]] int Spawn(const std::string& path, const std::vector<std::string>& args);

// Ends the process `pid` at once (a test's clean-up after a failure).
void Kill(int pid);

}  // namespace testing_support
