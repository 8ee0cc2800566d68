#pragma once
// The outcome of one step of the export: a code and the error text that the
// step has already logged (or that its caller logs, where stated).
// Plain value type; thread-compatible.

#include <string>
#include <utility>

namespace movara {

enum class StatusCode : int {
  kOk = 0,
  kFailed = 1,         // any failure without a code of its own
  kNotFound = 2,       // GetConfig: no row with that key ("Error Not Found")
  kDecodeFailed = 10,  // no PEM block in the private key ("decode failed")
};

class Status {
 public:
  Status() = default;
  static Status Error(std::string text) { return Status(StatusCode::kFailed, std::move(text)); }
  Status(StatusCode code, std::string text) : code_(code), text_(std::move(text)) {}

  [[nodiscard]] bool ok() const { return code_ == StatusCode::kOk; }
  [[nodiscard]] StatusCode code() const { return code_; }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string text_;
};

}  // namespace movara
