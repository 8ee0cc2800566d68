#pragma once
// The bytes of one downloaded picture or video clip, held in blocks so that
// the file grows without copying what it holds already: a buffer in one
// piece needs its old and its new copy at once each time it grows, which
// doubles the memory of a large download. The first block can be sized from
// the length a server announces; the blocks together never hold more than
// the file's limit.
//
// Thread safety: none; one file belongs to one download or one task.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace manitou {

class MediaFile {
 public:
  // A file of at most `limit` bytes.
  explicit MediaFile(size_t limit);

  // The next block is made for `bytes` more bytes (at most up to the limit):
  // a body whose length is announced then fits one block.
  void Expect(size_t bytes);
  // Appends `bytes`; false, appending nothing, when the file would grow past
  // its limit.
  [[nodiscard]] bool Append(std::string_view bytes);
  // Empties the file and gives its memory back.
  void Clear();

  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] size_t limit() const { return limit_; }
  // The blocks in order; together they are the file.
  [[nodiscard]] std::vector<std::string_view> Parts() const;
  // The file in one piece (a copy).
  [[nodiscard]] std::string ToString() const;

 private:
  // Capacity of a new block when `wanted` more bytes are to come.
  [[nodiscard]] size_t nextBlockSize(size_t wanted) const;

  size_t limit_;
  size_t size_ = 0;
  size_t expected_ = 0;  // announced bytes not yet in a block; 0 when unknown
  std::vector<std::string> blocks_;
};

}  // namespace manitou
