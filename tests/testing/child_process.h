#pragma once
// A program the test starts, whose standard output it reads line by line.
// The destructor ends it (SIGTERM) if it still runs.
//
// Thread safety: one Child per thread.

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace testing_support {

class Child {
 public:
  // Starts argv[0] with `argv` in `workdir` (empty: the test's own).
  explicit Child(const std::vector<std::string>& argv, const std::string& workdir = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // The next line without its line feed; false at the end of the output.
  bool ReadLine(std::string* line);
  // Waits for the end; the exit status, or 128 + the signal that ended it.
  int Wait();
  // SIGTERM, then Wait.
  int Terminate();

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace testing_support
