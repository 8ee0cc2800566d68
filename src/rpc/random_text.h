#pragma once
// Random texts for the authentication token and the unix socket names, drawn
// from the kernel's random source (getrandom(2)) directly: this keeps the
// cryptographic library and its configuration out of the plugin's start-up.
//
// Thread safety: may be called from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace rilko {

// `count` characters, each drawn uniformly from `alphabet` (1 to 256
// characters; bytes that would favour some characters are drawn again).
// Returns an empty text when the alphabet is unusable or the random source
// fails: an empty token is refused, a weak one would not be.
[[nodiscard]] std::string RandomText(size_t count, std::string_view alphabet);

}  // namespace rilko
