#pragma once
// The outcome of one step of the certificate maker: success, or the message
// the program prints on standard error before it exits with status 2.
// Thread safety: a plain value type.

#include <string>
#include <utility>

namespace ketlin {

class [[nodiscard]] Status {
 public:
  static Status Ok() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !failed_; }
  // The failure message; empty for success.
  const std::string& message() const { return message_; }

 private:
  Status() = default;
  explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}
  bool failed_ = false;
  std::string message_;
};

}  // namespace ketlin
