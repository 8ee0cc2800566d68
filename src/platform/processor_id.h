#pragma once
// Reads the first processor's id in the form the converter service derives
// its keys from: CPUID leaf 1, EDX then EAX, 16 upper-case hex digits.
// Thread-safe.

#include <optional>
#include <string>

namespace platform {

// The id, or nullopt with `error` set when the processor does not tell.
[[nodiscard]] std::optional<std::string> ReadProcessorId(std::string* error);

}  // namespace platform
