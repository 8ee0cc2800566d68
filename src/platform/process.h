#pragma once
// The running program (its name, its id) and child programs whose standard
// output the parent reads: converter-sim starts a plugin this way.
//
// Nothing here logs: failures come back as texts. Thread safety: the free
// functions are thread-safe. A ChildProcess is read by one thread
// (ReadOutput, WaitOutput) while another may ask PendingOutput, Wait for it
// or destroy it after the reader has finished.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform {

// The program's name as it was started (argv[0]; on Windows the path of the
// running .exe). Never empty while main runs.
std::string ProgramName();

// The id of the running process.
int CurrentProcessId();

// True when `path` names a program this process may start; otherwise false
// with `why` set to the system's text ("No such file or directory").
[[nodiscard]] bool CanExecute(const std::string& path, std::string* why);

class ChildProcess {
 public:
  // Starts the program at `path` (absolute) with `args` after its name, in
  // the directory `workdir`. Its standard output is a pipe that ReadOutput
  // reads; standard input and error are this process's. On Linux the child
  // starts with no signal blocked, whatever this thread blocks. On Windows the
  // child also ends when this process ends. Returns nullptr with `error` set on
  // failure.
  static std::unique_ptr<ChildProcess> Start(const std::string& path,
                                             const std::vector<std::string>& args,
                                             const std::string& workdir, std::string* error);
  // Kills a child that still runs and waits for it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // One read of the child's standard output: the number of bytes, 0 once the
  // child has closed it (it ended), -1 on a read error.
  [[nodiscard]] long ReadOutput(std::span<char> buffer);
  // Waits up to `timeoutMs` until ReadOutput would not block (output is
  // there, or the child closed its end); false when the time ran out.
  [[nodiscard]] bool WaitOutput(int timeoutMs);
  // The bytes the child has written that ReadOutput has not taken yet.
  [[nodiscard]] size_t PendingOutput();

  // Waits up to `timeoutMs` for the child to end, then kills it. Returns its
  // exit status (128 + the signal's number when a signal ended it; 137 when
  // it was killed here), or -1 when it was waited for already.
  int Wait(int timeoutMs);

  // The child's process id until Wait has returned, -1 afterwards. Not to be
  // called while another thread is in Wait.
  [[nodiscard]] int Id() const;

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
