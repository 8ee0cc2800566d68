/*
 * Starts the child suspended with CreateProcessW, its standard output being the write end of an
 * anonymous pipe and its input and error being inheritable copies of this process's handles. It
 * then puts the child into a job that kills it when the job's last handle closes, and only then
 * lets it run. The read end is kept for ReadOutput, WaitOutput and PendingOutput, which peek at
 * the pipe. Wait waits on the process handle and terminates the child with code 137 past the
 * timeout; running is cleared on the first Wait, so later calls and Id return -1. The destructor
 * waits, then closes the pipe, process and job handles.
 */
#include "platform/process.h"

#include <windows.h>

#include <algorithm>

#include "platform/socket.h"
#include "platform/wide_text.h"

namespace platform {
namespace {

// One argument as the C runtime of the child splits it again: quotes around
// it when it is empty or has blanks or quotes, backslashes doubled before a
// quote.
std::wstring Quoted(const std::wstring& arg) {
  // An argument with no blank or quote is returned as is; for example, a b becomes "a b".
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      // n backslashes before a quote become 2n+1: n doubled, plus one that escapes the quote
      // itself, so \" becomes \\\".
      out.append(backslashes * 2 + 1, L'\\');
      out += c;
      backslashes = 0;
    } else {
      out.append(backslashes, L'\\');
      out += c;
      backslashes = 0;
    }
  }
  // Trailing backslashes are doubled so they do not escape the closing quote; backslashes anywhere
  // else stay single.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// An inheritable copy of one of this process's standard handles, or
// nullptr when it has none.
HANDLE InheritableCopy(DWORD which) {
  HANDLE h = GetStdHandle(which);
  // With no such handle the child's STARTUPINFO gets nullptr for that stream.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  // The original handle need not be inheritable; the duplicate is made inheritable, and Start
  // closes it once CreateProcessW has returned.
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

void CloseIf(HANDLE* h) {
  if (*h != nullptr && *h != INVALID_HANDLE_VALUE) CloseHandle(*h);
  *h = nullptr;
}

}  // namespace

std::string ProgramName() {
  wchar_t path[MAX_PATH + 1];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  // A truncated path makes GetModuleFileNameW return the full buffer size (MAX_PATH + 1), so a cut
  // path is never returned.
  if (n == 0 || n > MAX_PATH) return "program";
  return Narrow(std::wstring(path, n));
}

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

bool CanExecute(const std::string& path, std::string* why) {
  // Checks only that the path exists and is not a directory.
  DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *why = SystemErrorText(static_cast<int>(GetLastError()));
    return false;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    *why = "is a directory";
    return false;
  }
  return true;
}

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE out = nullptr;  // read end of the child's standard output
  bool running = false;
  bool killed = false;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  if (impl_->running) (void)Wait(0);
  CloseIf(&impl_->out);
  CloseIf(&impl_->process);
  CloseIf(&impl_->job);
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& path, const std::vector<std::string>& args,
                                                  const std::string& workdir, std::string* error) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    *error = "pipe: " + SystemErrorText(static_cast<int>(GetLastError()));
    return nullptr;
  }
  // Only the child's end is inherited.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE in = InheritableCopy(STD_INPUT_HANDLE);
  HANDLE err = InheritableCopy(STD_ERROR_HANDLE);

  // CreateProcessW may write into the command line, hence the modifiable buffer passed through
  // data(); the quoted program path is the first argument.
  std::wstring commandLine = Quoted(Widen(path));
  for (const std::string& a : args) commandLine += L" " + Quoted(Widen(a));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = writeEnd;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  const std::wstring program = Widen(path);
  const std::wstring directory = Widen(workdir);
  // Inheriting handles passes the pipe's write end and the two copies; CREATE_SUSPENDED keeps the
  // child from running until it is in the job.
  BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, nullptr, directory.c_str(),
                                &startup, &info);
  // The error code is read before the CloseIf calls, which could overwrite the last error.
  DWORD startError = started ? ERROR_SUCCESS : GetLastError();
  // The parent's copy of the write end is closed on success too; otherwise ReadFile would never
  // see ERROR_BROKEN_PIPE after the child ends.
  CloseIf(&writeEnd);
  CloseIf(&in);
  CloseIf(&err);
  if (!started) {
    CloseIf(&readEnd);
    *error = "start " + path + ": " + SystemErrorText(static_cast<int>(startError));
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->process = info.hProcess;
  impl->out = readEnd;
  impl->running = true;
  // A job that ends its processes when its last handle closes: the child
  // goes when this process goes, however it ends.
  impl->job = CreateJobObjectW(nullptr, nullptr);
  // If the job cannot be set up or assigned, it is closed and the child runs without one.
  if (impl->job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(impl->job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(impl->job, info.hProcess)) {
      CloseIf(&impl->job);
    }
  }
  // The child is resumed only after the job assignment, so none of its code runs outside the job.
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

long ChildProcess::ReadOutput(std::span<char> buffer) {
  DWORD n = 0;
  // ReadFile takes a DWORD count, so larger spans are capped at 2^30 bytes per read.
  DWORD size = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1 << 30));
  if (ReadFile(impl_->out, buffer.data(), size, &n, nullptr)) return static_cast<long>(n);
  // A broken pipe means the child closed its end; like end of file on Linux, it is reported as 0.
  return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

// Anonymous pipes cannot be waited on: the output is looked at every few
// milliseconds.
bool ChildProcess::WaitOutput(int timeoutMs) {
  // A negative timeout counts as 0: one peek, then the result.
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    DWORD avail = 0;
    // A broken pipe (the child ended) counts as readable: the read reports it.
    if (!PeekNamedPipe(impl_->out, nullptr, 0, nullptr, &avail, nullptr) || avail > 0) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(5);
  }
}

size_t ChildProcess::PendingOutput() {
  DWORD avail = 0;
  // A failed peek, for example on a broken pipe, reports 0 bytes.
  if (!PeekNamedPipe(impl_->out, nullptr, 0, nullptr, &avail, nullptr)) return 0;
  return avail;
}

int ChildProcess::Wait(int timeoutMs) {
  if (!impl_->running) return -1;
  // Cleared before the wait, so any later Wait, the destructor's included, returns -1 at once.
  impl_->running = false;
  DWORD rc = WaitForSingleObject(impl_->process, timeoutMs < 0 ? 0 : static_cast<DWORD>(timeoutMs));
  if (rc != WAIT_OBJECT_0) {
    // On a time-out or failed wait the child is terminated with 137, the same status a killed
    // child gets on Linux, and then waited for until it is gone.
    TerminateProcess(impl_->process, 137);
    WaitForSingleObject(impl_->process, INFINITE);
    impl_->killed = true;
    return 137;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process, &code)) return -1;
  return static_cast<int>(code);
}

int ChildProcess::Id() const {
  return impl_->running ? static_cast<int>(GetProcessId(impl_->process)) : -1;
}

}  // namespace platform
