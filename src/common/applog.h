#pragma once
// The process's log: the error and "slow" categories of the plugins, written
// to <dir>/error.log and <dir>/slow.log (one record per line with time and
// level, rotated daily, 7 files kept), or the console for the tools.
//
// Thread safety: every function may be called from any thread. Set-up and
// Shutdown are meant for the program's main function.
//
// Before any set-up, records are dropped (unit tests) but still reach every
// active Capture.

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace applog {

enum class Category { kError, kSlow, kInfo };

// Plugins: files in `dir` (created when missing). Returns false when the
// directory or a file cannot be created; records then go nowhere.
bool SetupPluginFiles(const std::string& dir);
// Tools: info and error records on standard error.
void SetupConsole();
// Flushes and closes whatever Setup* opened.
void Shutdown();

// Writes one record. Files and the console get it as one safe line
// (common::SafeLogLine: control bytes escaped, credentials of addresses
// hidden); a Capture gets `text` as it is.
void Write(Category category, std::string_view text);

namespace detail {
// Bit (1 << category) for every category a file or the console receives.
extern std::atomic<unsigned> g_sinkCategories;
// Number of live Capture objects.
extern std::atomic<int> g_captures;
// Formats the record on the stack (no allocation for the common record) and
// writes it.
void WriteFormatted(Category category, fmt::string_view format, fmt::format_args args);
}  // namespace detail

// True when a record of `category` would reach a file, the console or a
// Capture. Error, Slow and Info skip formatting a record nobody receives.
[[nodiscard]] inline bool Enabled(Category category) {
  return detail::g_captures.load(std::memory_order_relaxed) > 0 ||
         (detail::g_sinkCategories.load(std::memory_order_relaxed) &
          (1u << static_cast<unsigned>(category))) != 0;
}

template <typename... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) {
  if (!Enabled(Category::kError)) return;
  detail::WriteFormatted(Category::kError, format, fmt::make_format_args(args...));
}
template <typename... Args>
void Slow(fmt::format_string<Args...> format, Args&&... args) {
  if (!Enabled(Category::kSlow)) return;
  detail::WriteFormatted(Category::kSlow, format, fmt::make_format_args(args...));
}
template <typename... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
  if (!Enabled(Category::kInfo)) return;
  detail::WriteFormatted(Category::kInfo, format, fmt::make_format_args(args...));
}

// Test aid: while alive, collects every record written by any thread.
class Capture {
 public:
  struct Record {
    Category category;
    std::string text;
  };
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> Records() const;
  // True when some record's text contains `part`.
  bool Contains(std::string_view part) const;
  bool Contains(Category category, std::string_view part) const;
  int Count(std::string_view part) const;
  void Clear();

 private:
  friend void Write(Category, std::string_view);
  void Add(Category category, std::string_view text);
  struct State;
  State* state_;
};

}  // namespace applog
