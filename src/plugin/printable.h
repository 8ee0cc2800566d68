#pragma once
// Which Unicode code points a notice may carry as they are: letters, marks,
// numbers, punctuation, symbols and the ordinary space. Everything else
// (controls, format characters, other spaces and separators, surrogates,
// private use, unassigned) is shown escaped. Pure; thread-safe.

#include <cstddef>
#include <cstdint>

namespace plugin {

// True when `codePoint` is printable in the sense above.
[[nodiscard]] bool IsPrintableRune(char32_t codePoint);

namespace internal {
struct CodeRange {
  char32_t first;
  char32_t last;  // inclusive
};
extern const CodeRange kPrintableRanges[];
extern const size_t kPrintableRangeCount;
}  // namespace internal

}  // namespace plugin
