#pragma once
// converter-sim plays the converter service against one plugin program:
// starts it in a working directory, reads its standard output lines, connects
// with the announced token, makes calls from the command line or a JSON
// script, prints each answer as one JSON line, a summary line per event it
// handed in (converter_sim_story.h), and ends the plugin with
// RilkoRpc.Exit(0) — also when SIGINT or SIGTERM (Ctrl-C) asks it to stop.
//
// Thread safety: a PluginProcess is driven by one thread; its output lines
// are consumed by its own reader thread, which also calls the notice hook.
// Interrupt may be called from any thread. Printing is serialised inside.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace sim {

// Writes one JSON value as one line on standard output, whole.
void PrintJson(const nlohmann::ordered_json& value);

// "GetProtocol" -> "PluginObject.GetProtocol"; names with a dot stay.
[[nodiscard]] std::string FullMethodName(const std::string& method);

// One step of a script or of the command line.
struct Step {
  std::string call;       // method; empty for the other kinds
  std::string arg;
  bool async = false;     // run on its own thread, go on at once
  int sleepMs = -1;       // >= 0: sleep this long
  bool waitAll = false;   // wait for every async call started so far
  // A Notify handed in again, as the converter service does with events that
  // got no result: up to `repeatTimes` calls, `repeatEveryMs` apart, until
  // every event of the reply has a "status".
  int repeatTimes = 1;
  int repeatEveryMs = 0;
};

// True when `reply` is a JSON array whose every event has a "status".
[[nodiscard]] bool EveryEventHasResult(const std::string& reply);

// Parses a script: a JSON array of {"call":M,"arg":A,"async":B},
// {"call":M,"arg":A,"until_result":{"every_ms":N,"times":K}}, {"sleep_ms":N}
// and {"wait":"all"}; "arg" may be a text or any JSON value (sent as its JSON
// text). nullopt with `error` on a malformed script.
[[nodiscard]] std::optional<std::vector<Step>> ParseScript(const std::string& text, std::string* error);
// "call M A [M A ...]" from the command line.
[[nodiscard]] std::optional<std::vector<Step>> ParseCallArgs(const std::vector<std::string>& args,
                                                             std::string* error);

class PluginProcess {
 public:
  PluginProcess() = default;
  ~PluginProcess();  // kills and reaps a plugin that is still running
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  // Called on the reader thread with every notice (the JSON after
  // "notify: "), after it was printed. Set before Start.
  void SetNoticeHook(std::function<void(const nlohmann::ordered_json&)> hook) { noticeHook_ = std::move(hook); }
  // Starts `program` with `args` in `workdir`, its standard output on a pipe.
  [[nodiscard]] bool Start(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workdir, std::string* error);
  // Waits for the auth-token and ready lines. False with `error` on a fatal
  // line, on the plugin's end, on Interrupt or after `timeoutMs`.
  [[nodiscard]] bool WaitReady(int timeoutMs, std::string* error);
  // Makes a waiting (or later) WaitReady give up.
  void Interrupt();
  // Waits (at most `timeoutMs`) until every line the plugin wrote before
  // this call has been read and handled: a call's reply can arrive before
  // the notices the plugin wrote ahead of it have come through the pipe.
  void SyncOutput(int timeoutMs);
  // Waits up to `timeoutMs` for the plugin to end; kills it afterwards.
  // Returns its exit status (128 + signal when killed by one).
  int Reap(int timeoutMs);

  // The plugin's process id while it runs (not yet reaped), else -1.
  int pid() const { return child_ ? child_->Id() : -1; }
  const std::string& token() const { return token_; }
  const std::string& proto() const { return proto_; }
  const std::string& addr() const { return addr_; }

 private:
  void ReadLines();

  std::function<void(const nlohmann::ordered_json&)> noticeHook_;
  std::unique_ptr<platform::ChildProcess> child_;
  bool running_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_
  std::string token_;
  std::string proto_;
  std::string addr_;
  std::string fatal_;
  bool outputClosed_ = false;
  bool interrupted_ = false;
  uint64_t bytesRead_ = 0;       // taken from the pipe
  uint64_t bytesHandled_ = 0;    // of those, handled (complete lines printed)
};

// The program: flags, start, calls, exit. Returns the process exit status.
[[nodiscard]] int ConverterSimMain(int argc, char** argv);

}  // namespace sim
