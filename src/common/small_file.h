#pragma once
// Bounded reads of the small files a console tool is pointed at (keys,
// certificates, password files). A path may name a device, a pipe or a huge
// file; these reads never take more than their bound, and never wait on a
// pipe that nobody writes when a regular file is required.
//
// Thread safety: pure functions apart from the file system.

#include <cstddef>
#include <string>

namespace common {

// The whole content of `path` when it is a regular file (after symbolic
// links) of at most `maxBytes`. False with `error` set otherwise: the system's
// error text, "not a regular file", or "larger than <maxBytes> bytes".
[[nodiscard]] bool ReadSmallRegularFile(const std::string& path, size_t maxBytes, std::string* text,
                                        std::string* error);

// The first line of `path` without its line break ("\n" or "\r\n"), read
// from any kind of file. False with `error` set when the file cannot be read
// (the system's error text) or the line is longer than `maxBytes` ("first
// line longer than <maxBytes> bytes"). An empty first line is returned empty.
[[nodiscard]] bool ReadFirstLine(const std::string& path, size_t maxBytes, std::string* line, std::string* error);

}  // namespace common
