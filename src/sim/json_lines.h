#pragma once
// Where a simulator's JSON lines go: standard output, and with a log file
// also appended to that file, each line flushed as it is written so that a
// reader following either sees it at once.
//
// Thread safety: Write may be called from any thread at any time (lines never
// interleave); Open before the first Write, from one thread.

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace sim {

class JsonLines {
 public:
  JsonLines() = default;
  ~JsonLines();
  JsonLines(const JsonLines&) = delete;
  JsonLines& operator=(const JsonLines&) = delete;

  // Opens `path` for appending (created 0644 when missing). False with
  // `error` ("<path>: <system's reason>") when it cannot be opened.
  [[nodiscard]] bool Open(const std::string& path, std::string* error);
  // Writes `line` (one line of JSON text, no line feed) and a line feed to
  // standard output and the log file. A log file that fails is reported once
  // on standard error and not written to again.
  void Write(std::string_view line);

 private:
  std::mutex mu_;
  std::FILE* log_ = nullptr;  // guarded by mu_
  std::string path_;          // guarded by mu_
};

}  // namespace sim
