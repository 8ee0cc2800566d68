#pragma once
// Raw writes to the process's standard output, for line protocols read by
// another program: bytes go out as given (no newline translation on Windows,
// no buffering in between).
//
// Thread safety: thread-safe; one call is one write of the system where the
// system takes it whole.

#include <span>
#include <string_view>

namespace platform {

// Writes all of `bytes` to standard output, retrying after an interruption
// or a short write. False when standard output is gone.
[[nodiscard]] bool WriteStandardOutput(std::string_view bytes);

// Writes `parts` one after the other as one gathering write where the system
// has one (no copy into one buffer first), retrying after an interruption or
// a short write. False when standard output is gone.
[[nodiscard]] bool WriteStandardOutputParts(std::span<const std::string_view> parts);

}  // namespace platform
