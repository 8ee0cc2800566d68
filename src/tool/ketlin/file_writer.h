#pragma once
// Writes the maker's output files so that none is ever left half-written:
// the bytes go to a temporary file in the same directory, which is then
// renamed over the destination. Private keys are owner-only.
// Thread safety: functions may run on any thread; two writers of the same
// destination race for the last rename.

#include <string>
#include <string_view>

#include "tool/ketlin/status.h"

namespace ketlin {

enum class FileKind : int {
  kPublic = 0,   // certificates: 0666 less the process umask
  kPrivate = 1,  // keys and encrypted keys: 0600
};

// Creates or replaces `dir` + "/" + `name` with `bytes`. On failure the
// destination is untouched and no temporary file stays behind; the message
// carries the system's error text, or "write[<expected>],actual[<written>]"
// when the file took fewer bytes than given.
Status WriteFileAtomically(const std::string& dir, const std::string& name, std::string_view bytes,
                           FileKind kind);

}  // namespace ketlin
