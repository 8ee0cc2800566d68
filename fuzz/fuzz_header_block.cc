// libFuzzer target: header block parsing and the token check.

#include <cstddef>
#include <cstdint>
#include <string>

#include "rpc/header_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view block(reinterpret_cast<const char*>(data), size);
  auto headers = rilko::ParseHeaderBlock(block);
  (void)rilko::AuthTokenMatches(headers, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  return 0;
}
