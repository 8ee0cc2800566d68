/*
 * Keeps MediaFile's blocks: Expect caps an announced length to the room left, Append fills the
 * last block and opens a new one sized by nextBlockSize when it is full, and Parts and ToString
 * read the blocks back in order.
 */
#include "plugin/manitou/media_file.h"

#include <algorithm>

namespace manitou {
namespace {

// Blocks start small, so a small file of unknown length costs little, and
// grow with the file up to a size whose waste at the end is negligible.
constexpr size_t kFirstBlock = size_t{64} << 10;
constexpr size_t kLargestBlock = size_t{1} << 20;

}  // namespace

MediaFile::MediaFile(size_t limit) : limit_(limit) {}

// Capped to the room left: Expect of 10 MB on a file with only 2 MB of room left reserves 2 MB.
void MediaFile::Expect(size_t bytes) { expected_ = std::min(bytes, limit_ - size_); }

size_t MediaFile::nextBlockSize(size_t wanted) const {
  // With no announced length a new block matches the bytes already held, kept within 64 KiB and 1
  // MiB, so a file holding 300 KiB gets a next block of 300 KiB.
  size_t block = expected_ > 0 ? expected_ : std::clamp(size_, kFirstBlock, kLargestBlock);
  block = std::max(block, wanted);
  return std::min(block, limit_ - size_);
}

bool MediaFile::Append(std::string_view bytes) {
  // Checked before any copy, so a refused append leaves the file as it was.
  if (bytes.size() > limit_ - size_) return false;
  while (!bytes.empty()) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      const size_t block = nextBlockSize(std::min(bytes.size(), kFirstBlock));
      blocks_.emplace_back().reserve(block);
      expected_ = 0;
    }
    std::string& last = blocks_.back();
    const size_t room = last.capacity() - last.size();
    const size_t n = std::min(room, bytes.size());
    last.append(bytes.substr(0, n));
    size_ += n;
    bytes.remove_prefix(n);
  }
  return true;
}

void MediaFile::Clear() {
  std::vector<std::string>().swap(blocks_);
  size_ = 0;
  expected_ = 0;
}

std::vector<std::string_view> MediaFile::Parts() const {
  std::vector<std::string_view> parts;
  parts.reserve(blocks_.size());
  for (const std::string& block : blocks_) parts.emplace_back(block);
  return parts;
}

std::string MediaFile::ToString() const {
  std::string out;
  out.reserve(size_);
  for (const std::string& block : blocks_) out.append(block);
  return out;
}

}  // namespace manitou
