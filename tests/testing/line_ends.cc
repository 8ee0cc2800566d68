#include "testing/line_ends.h"

namespace testing_support {

std::string LfLineEnds(std::string text) {
  size_t out = 0;
  for (size_t in = 0; in < text.size(); ++in) {
    if (text[in] == '\r' && in + 1 < text.size() && text[in + 1] == '\n') continue;
    text[out++] = text[in];
  }
  text.resize(out);
  return text;
}

}  // namespace testing_support
