#pragma once
// A 4096-byte read buffer over a connected socket (platform/socket.h). The header block and the
// RPC stream after it are both read through one BufferedReader, so bytes read
// ahead while the header block is scanned stay available to the RPC decoder.
// The reader does not own the descriptor.
//
// Thread safety: one reader thread.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/byte_source.h"

namespace rilko {

class BufferedReader : public ByteSource {
 public:
  static constexpr size_t kSize = 4096;
  explicit BufferedReader(int fd) : fd_(fd) {}
  // Starts with `ahead` (at most kSize bytes, read from `fd` already) in the
  // buffer; they are served before anything else is read.
  BufferedReader(int fd, std::string_view ahead);

  // One byte; kEof when the peer closed before it, kError with the failure.
  [[nodiscard]] ReadStatus ReadByte(char* byte, std::string* error);
  [[nodiscard]] ReadStatus ReadFull(char* dst, size_t size, std::string* error) override;

  // From now on a read that needs bytes from the socket after `deadline`
  // fails (kError, "i/o timeout") and DeadlinePassed() becomes true; nullopt
  // (the start) waits for ever. Bytes already buffered are still served.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
  [[nodiscard]] bool DeadlinePassed() const { return deadlinePassed_; }

 private:
  // Refills the empty buffer with one read call.
  [[nodiscard]] ReadStatus Fill(std::string* error);
  // Waits until the socket is readable before the deadline; false (error
  // set) when the deadline passed or the wait failed.
  [[nodiscard]] bool WaitReadable(std::string* error);

  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool deadlinePassed_ = false;
  char buffer_[kSize];
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace rilko
