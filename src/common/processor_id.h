#pragma once
// The machine's processor id (physical id of the first processor, in the form
// "BFEBFBFF000906EA"), the seed of the tools' machine-bound keys.
// Thread safety: all functions may be called from any thread.

#include <functional>
#include <optional>
#include <string>

namespace common {

// The id, read once and kept after the first successful read (a failed read
// is tried again at the next call). On failure writes the error record
// "err:<error>" and then "Failed to get id:<id>", and returns "".
std::string GetProcessorId();

// Test aid: replaces the platform read (nullptr restores it) and forgets the
// kept id. The source returns the id, or nullopt with `error` set.
using ProcessorIdSource = std::function<std::optional<std::string>(std::string* error)>;
void SetProcessorIdSourceForTest(ProcessorIdSource source);

}  // namespace common
