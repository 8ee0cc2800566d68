#pragma once
// What a log line may carry of text that came from outside (a server's
// answer, an event's payload, an address): one line, no raw control byte,
// no credentials of an address.
//
// Pure functions; thread-safe.

#include <string>
#include <string_view>

namespace common {

// `text` with the credentials of every address in it hidden: in each
// "scheme://user:password@host" the user and the password become "***"
// ("scheme://***:***@host"; "scheme://***@host" without a password).
// Everything else stays as it is.
[[nodiscard]] std::string HideUrlCredentials(std::string_view text);

// `text` as one safe line of a log file: line feeds at its end dropped; line
// feed, carriage return and tab inside written as \n, \r and \t; every other
// byte below 0x20 (NUL, ESC, STX, ...) as \x and two lower-case hexadecimal
// digits; credentials of addresses hidden (HideUrlCredentials). Returns a
// view of `text` itself when nothing needs changing, else of `*storage`,
// whose room is reused. REQUIRES: `text` does not lie in `*storage`.
[[nodiscard]] std::string_view SafeLogLine(std::string_view text, std::string* storage);

}  // namespace common
