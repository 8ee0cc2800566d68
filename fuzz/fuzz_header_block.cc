// libFuzzer target: header block parsing and the token check, and the
// scanner that reads blocks as they arrive, which must give the verdict of
// the whole block wherever the bytes are cut.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rpc/header_block.h"

namespace {
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto headers = rilko::ParseHeaderBlock(bytes);
  (void)rilko::AuthTokenMatches(headers, kToken);

  // The first byte chooses where the pieces are cut; the rest is the stream.
  if (bytes.empty()) return 0;
  const size_t piece = static_cast<unsigned char>(bytes[0]) + 1;
  bytes.remove_prefix(1);
  rilko::HeaderBlockScanner scanner(kToken);
  size_t offset = 0;
  size_t used = 0;
  rilko::HeaderBlockScanner::Progress progress = rilko::HeaderBlockScanner::Progress::kMore;
  while (progress == rilko::HeaderBlockScanner::Progress::kMore && offset < bytes.size()) {
    const std::string_view chunk = bytes.substr(offset, piece);
    progress = scanner.Feed(chunk, &used);
    if (progress == rilko::HeaderBlockScanner::Progress::kMore) offset += chunk.size();
  }
  const size_t end = bytes.find("\n\n");
  const bool complete = end != std::string_view::npos && end + 2 <= rilko::kMaxHeaderBlock;
  if (complete != (progress == rilko::HeaderBlockScanner::Progress::kComplete)) std::abort();
  if (complete) {
    if (offset + used != end + 2) std::abort();
    const std::string_view block = bytes.substr(0, end + 2);
    if (scanner.TokenMatches() != rilko::AuthTokenMatches(rilko::ParseHeaderBlock(block), kToken)) std::abort();
  }
  return 0;
}
