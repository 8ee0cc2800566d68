#include "plugin/printable.h"

#include <algorithm>

namespace plugin {

bool IsPrintableRune(char32_t codePoint) {
  const internal::CodeRange* begin = internal::kPrintableRanges;
  const internal::CodeRange* end = begin + internal::kPrintableRangeCount;
  // First range whose last code point is not below `codePoint`.
  const internal::CodeRange* it = std::lower_bound(
      begin, end, codePoint,
      [](const internal::CodeRange& range, char32_t cp) { return range.last < cp; });
  return it != end && it->first <= codePoint;
}

}  // namespace plugin
