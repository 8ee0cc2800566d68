#pragma once
// Writes the maker's output files so that none is ever left half-written and
// none it replaces is lost: the bytes go to a temporary file in the same
// directory, an existing file of that name is kept beside it under the next
// free "<name>.<n>", and the temporary file is renamed over the name. Modes
// are set explicitly, whatever the umask.
// Thread safety: functions may run on any thread; two writers of the same
// destination race for the last rename.

#include <string>
#include <string_view>

#include "tool/ketlin/status.h"

namespace ketlin {

enum class FileKind : int {
  kPublic = 0,   // certificates: 0644
  kPrivate = 1,  // keys and encrypted keys: 0600
};

// Creates or replaces `dir` + "/" + `name` with `bytes`. A file (not a
// directory) already there is first kept as `name`.1 (or .2, ... the first
// free number): a second name of the same file, so content and mode stay as
// they were, and "kept <old path> as <new path>" goes to standard error. On
// failure the destination is untouched, no temporary file and no extra name
// stays behind, and the message carries the system's error text, or
// "write[<expected>],actual[<written>]" when the file took fewer bytes than
// given.
Status WriteFileAtomically(const std::string& dir, const std::string& name, std::string_view bytes,
                           FileKind kind);

}  // namespace ketlin
