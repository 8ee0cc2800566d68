/*
 * Runs converter-sim: it parses flags and a list of steps, starts the plugin through
 * PluginProcess, waits for its token and ready lines, connects an rpc client and runs the steps,
 * then sends RilkoRpc.Exit and reaps the plugin. A reader thread in PluginProcess turns the
 * plugin's standard output into JSON lines and feeds each notice object to an EventStory. The main
 * thread and async call threads print replies through the same mutex-guarded PrintJson. StopWatch
 * is handed the process and then the client, in that order, so a stop request can interrupt
 * start-up or end the plugin at any moment.
 */
#include "sim/converter_sim.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/encoding.h"
#include "common/flags.h"
#include "common/version.h"
#include "platform/files.h"
#include "platform/stop_signal.h"
#include "rpc/client.h"
#include "sim/converter_sim_story.h"

namespace sim {
namespace {

// Output lines starting with this prefix are split into a key and value; any other line is printed
// as {"output":...}.
constexpr char kLabel[] = "qx_converter: ";

constexpr char kHelp[] =
    "converter-sim plays the converter service against a plugin program.\n"
    "\n"
    "It starts the plugin in a working directory, reads its start-up lines, connects\n"
    "to the announced endpoint with the token, makes the calls given, prints every\n"
    "answer as one JSON line ({\"method\":...,\"reply\":...,\"error\":...}) and the\n"
    "plugin's notices as {\"notify\":{...}}, then ends the plugin with RilkoRpc.Exit(0).\n"
    "\n"
    "Usage:\n"
    "  converter-sim --plugin PATH [--proto unix|tcp] [--workdir DIR] call METHOD ARG [METHOD ARG ...]\n"
    "  converter-sim --plugin PATH [--proto unix|tcp] [--workdir DIR] --script FILE\n"
    "\n"
    "METHOD is a PluginObject method (\"GetProtocol\") or a full name (\"RilkoRpc.Exit\").\n"
    "A script is a JSON array of steps:\n"
    "  {\"call\":\"Notify\",\"arg\":\"[...]\"}      a call; \"arg\" may also be any JSON value\n"
    "  {\"call\":\"Start\",\"async\":true}        a call that runs while the next steps go on\n"
    "  {\"call\":\"Notify\",\"arg\":\"[...]\",\"until_result\":{\"every_ms\":1000,\"times\":30}}\n"
    "                                       the events handed in again, as the converter does,\n"
    "                                       until each has a result (at most \"times\" calls)\n"
    "  {\"transConfig\":{\"alarm\":true,...}}  Config with forwarding rules (sent as JSON text)\n"
    "  {\"cmsDynamicConfig\":{\"enable\":true,\"accountID\":\"1234\",\"protocol\":\"SIA DC-09\",\n"
    "     \"settings\":{...}}}                 Config with a CMS configuration; \"settings\" (the\n"
    "                                       plugin's protocol settings) goes as pluginConfigValue\n"
    "  {\"sleep_ms\":500}                     a pause\n"
    "  {\"wait\":\"all\"}                       wait for the async calls started so far\n"
    "\n"
    "After the last step it prints one line per event handed in with Notify, in the order\n"
    "the events were first handed in:\n"
    "  {\"event\":{\"key\":\"ev-1\",\"status\":3,\"result\":\"not forwarded\",\n"
    "    \"reason\":\"Exceeded the maximum retransmission times.\",\"answer\":\"silent\",\"sent\":4,\n"
    "    \"deliveries\":1,\"log\":\"... plugin read timout, len:0, err:i/o timeout\"}}\n"
    "result: forwarded, not forwarded, no result (the plugin handed it back unhandled: stopped,\n"
    "or waiting for its media) or no reply (the call failed or timed out). answer: what the CMS\n"
    "did with the event's last message, from the plugin's notices: ack, nak (an answer that is no\n"
    "acknowledgement); for a message without a reply the plugin's error log says why: silent (no\n"
    "answer in time), closed (the CMS closed or reset the connection), link down (no connection\n"
    "to send on); none when none of its messages went out. \"log\" is the log line that told it.\n"
    "\n"
    "SIGINT or SIGTERM (Ctrl-C) ends the plugin with RilkoRpc.Exit at once, waits for it and\n"
    "ends converter-sim: no plugin is left behind.\n"
    "\n"
    "Exit status: 0 when every call was answered without an error, every event's last delivery\n"
    "ended forwarded and the plugin ended with status 0; 1 otherwise (also after a stop request\n"
    "or a call that exceeded --call-timeout); 2 for usage errors.\n"
    "\n";

// A function-local static, built on first use, so the reader thread, async call threads and the
// main thread share one lock and their lines never interleave.
std::mutex& PrintMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void PrintJson(const nlohmann::ordered_json& value) {
  // The replace error handler turns invalid UTF-8 from the plugin into replacement characters
  // instead of throwing. The newline is appended before locking, so the locked part is a single
  // write and flush.
  std::string line = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::lock_guard<std::mutex> lock(PrintMutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string FullMethodName(const std::string& method) {
  // Only names without a dot get the prefix: "Notify" becomes "PluginObject.Notify", while
  // "RilkoRpc.Exit" is sent unchanged.
  return method.find('.') == std::string::npos ? "PluginObject." + method : method;
}

namespace {

// The Config request of a {"transConfig": {...}} or {"cmsDynamicConfig": {...}}
// step: the record travels as JSON text, and a CMS configuration's
// "settings" object as the Base64 text of its JSON ("pluginConfigValue").
bool ConfigRequest(const std::string& type, const nlohmann::ordered_json& value, std::string* request,
                   std::string* error) {
  // Builds the request as JSON text whose "Value" is itself JSON text. For example, {"alarm":true}
  // becomes {"ConfigType":"transConfig","Value":"{\"alarm\":true}"}.
  if (!value.is_object()) {
    *error = "\"" + type + "\" must be a JSON object";
    return false;
  }
  nlohmann::ordered_json record = value;
  if (type == "cmsDynamicConfig" && record.contains("settings")) {
    if (!record["settings"].is_object()) {
      *error = "\"settings\" must be a JSON object";
      return false;
    }
    // "settings" is dumped compactly, Base64-encoded and moved to "pluginConfigValue". It is done
    // only for cmsDynamicConfig; a "settings" member under transConfig is sent as it is.
    std::string settings = record["settings"].dump();
    record.erase("settings");
    record["pluginConfigValue"] = common::Base64Encode(settings);
  }
  nlohmann::ordered_json out;
  out["ConfigType"] = type;
  out["Value"] = record.dump();
  *request = out.dump();
  return true;
}

}  // namespace

bool EveryEventHasResult(const std::string& reply) {
  // Parsing without exceptions gives a discarded value on bad JSON, and that value is not an
  // array, so the result is false.
  const nlohmann::json events = nlohmann::json::parse(reply, nullptr, false);
  if (!events.is_array()) return false;
  for (const auto& event : events) {
    // Only objects are checked, so non-object elements are skipped. A "status" of null counts as
    // no result, and an empty array gives true.
    if (event.is_object() && (!event.contains("status") || event["status"].is_null())) return false;
  }
  return true;
}

std::optional<std::vector<Step>> ParseScript(const std::string& text, std::string* error) {
  nlohmann::ordered_json script;
  try {
    // Unlike the other parsers here this one throws on bad JSON, hence the catch.
    script = nlohmann::ordered_json::parse(text);
  } catch (const std::exception& e) {
    *error = std::string("script is not JSON: ") + e.what();
    return std::nullopt;
  }
  if (!script.is_array()) {
    *error = "script must be a JSON array of steps";
    return std::nullopt;
  }
  std::vector<Step> steps;
  for (size_t i = 0; i < script.size(); ++i) {
    const auto& item = script[i];
    Step step;
    std::string where = "step " + std::to_string(i + 1) + ": ";
    if (!item.is_object()) {
      *error = where + "not an object";
      return std::nullopt;
    }
    // The kinds are tried in this order, so an object with both "call" and "sleep_ms" is a call
    // and its "sleep_ms" is ignored.
    if (item.contains("call")) {
      if (!item["call"].is_string() || item["call"].get<std::string>().empty()) {
        *error = where + "\"call\" must be a method name";
        return std::nullopt;
      }
      step.call = item["call"].get<std::string>();
      // A string "arg" is sent as its text. Any other JSON value is sent as its dump, so
      // {"arg":[1]} sends "[1]".
      if (item.contains("arg")) step.arg = item["arg"].is_string() ? item["arg"].get<std::string>() : item["arg"].dump();
      if (item.contains("async")) {
        if (!item["async"].is_boolean()) {
          *error = where + "\"async\" must be true or false";
          return std::nullopt;
        }
        step.async = item["async"].get<bool>();
      }
      if (item.contains("until_result")) {
        const auto& until = item["until_result"];
        // Accepts an integer from `low` up to 3600000 (one hour in milliseconds): every_ms may be
        // 0, times must be at least 1.
        auto count = [&until](const char* key, int64_t low, int64_t* out) {
          if (!until.is_object() || !until.contains(key) || !until[key].is_number_integer()) return false;
          *out = until[key].get<int64_t>();
          return *out >= low && *out <= 3600 * 1000;
        };
        int64_t every = 0, times = 0;
        if (!count("every_ms", 0, &every) || !count("times", 1, &times)) {
          *error = where + "\"until_result\" must be {\"every_ms\":N,\"times\":K} with K at least 1";
          return std::nullopt;
        }
        step.repeatEveryMs = static_cast<int>(every);
        step.repeatTimes = static_cast<int>(times);
      }
    } else if (item.contains("transConfig") || item.contains("cmsDynamicConfig")) {
      // When both keys are present, transConfig wins.
      const std::string type = item.contains("transConfig") ? "transConfig" : "cmsDynamicConfig";
      step.call = "Config";
      std::string why;
      if (!ConfigRequest(type, item[type], &step.arg, &why)) {
        *error = where + why;
        return std::nullopt;
      }
    } else if (item.contains("sleep_ms")) {
      if (!item["sleep_ms"].is_number_integer() || item["sleep_ms"].get<int64_t>() < 0) {
        *error = where + "\"sleep_ms\" must be a whole number of milliseconds";
        return std::nullopt;
      }
      step.sleepMs = static_cast<int>(item["sleep_ms"].get<int64_t>());
    } else if (item.contains("wait")) {
      // A non-string "wait" value also compares unequal to "all" and is rejected.
      if (item["wait"] != "all") {
        *error = where + "\"wait\" must be \"all\"";
        return std::nullopt;
      }
      step.waitAll = true;
    } else {
      *error = where + "expected \"call\", \"transConfig\", \"cmsDynamicConfig\", \"sleep_ms\" or \"wait\"";
      return std::nullopt;
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

std::optional<std::vector<Step>> ParseCallArgs(const std::vector<std::string>& args, std::string* error) {
  if (args.empty() || args[0] != "call") {
    *error = args.empty() ? "nothing to do: give \"call METHOD ARG ...\" or --script FILE"
                          : "unknown command \"" + args[0] + "\" (expected \"call\")";
    return std::nullopt;
  }
  // Needs "call" plus whole pairs: {"call","GetProtocol",""} gives one step, while a size of 4
  // leaves an odd count after "call" and fails.
  if (args.size() < 3 || (args.size() - 1) % 2 != 0) {
    *error = "\"call\" takes pairs of METHOD and ARG (use \"\" for an empty argument)";
    return std::nullopt;
  }
  std::vector<Step> steps;
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    Step step;
    step.call = args[i];
    step.arg = args[i + 1];
    steps.push_back(std::move(step));
  }
  return steps;
}

PluginProcess::~PluginProcess() {
  // Per the header, Reap with 0 waits no time and then kills a plugin that is still running. The
  // join covers a reader left over when Reap was never called.
  if (running_) (void)Reap(0);
  if (reader_.joinable()) reader_.join();
}

bool PluginProcess::Start(const std::string& program, const std::vector<std::string>& args,
                          const std::string& workdir, std::string* error) {
  std::string why;
  if (!platform::CanExecute(program, &why)) {
    *error = "plugin not found or not executable: " + program + " (" + why + ")";
    return false;
  }
  // Resolved against converter-sim's own current directory, before the child is started in
  // `workdir`.
  std::string absolute = std::filesystem::absolute(program).string();
  child_ = platform::ChildProcess::Start(absolute, args, workdir, error);
  if (child_ == nullptr) return false;
  running_ = true;
  // The thread captures `this`, so the destructor and Reap must join it before the object goes
  // away.
  reader_ = std::thread([this] { ReadLines(); });
  return true;
}

void PluginProcess::ReadLines() {
  std::string pending;
  char buf[4096];
  for (;;) {
    // The read itself happens under the lock, so that SyncOutput can tell
    // how much has been taken from the pipe and how much is still in it.
    if (!child_->WaitOutput(200)) continue;
    long n = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      n = child_->ReadOutput(buf);
      if (n > 0) bytesRead_ += static_cast<uint64_t>(n);
    }
    // A read of zero or less ends the loop, including when the pipe closes.
    if (n <= 0) break;
    pending.append(buf, n);
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.rfind(kLabel, 0) != 0) {
        PrintJson({{"output", line}});
        continue;
      }
      std::string rest = line.substr(sizeof kLabel - 1);
      auto sep = rest.find(": ");
      // The split is at the first ": ". For example, "qx_converter: ready: proto=unix addr=p.sock"
      // gives key "ready" and value "proto=unix addr=p.sock".
      std::string key = sep == std::string::npos ? rest : rest.substr(0, sep);
      std::string value = sep == std::string::npos ? "" : rest.substr(sep + 2);
      if (key == "notify") {
        nlohmann::ordered_json notice = nlohmann::ordered_json::parse(value, nullptr, false);
        // A notice that is not JSON is printed as a plain string, but only objects reach the hook.
        // The hook runs without mu_ held.
        PrintJson({{"notify", notice.is_discarded() ? nlohmann::ordered_json(value) : notice}});
        if (noticeHook_ && notice.is_object()) noticeHook_(notice);
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (key == "auth-token") {
        token_ = value;
      } else if (key == "ready") {
        char proto[16] = {};
        char addr[256] = {};
        // The field widths keep the copies inside the buffers. If fewer than two fields match,
        // proto_ and addr_ stay empty and WaitReady keeps waiting.
        if (std::sscanf(value.c_str(), "proto=%15s addr=%255s", proto, addr) == 2) {
          proto_ = proto;
          addr_ = addr;
        }
      } else if (key == "fatal" && token_.empty()) {
        fatal_ = value;
      }
      if (key == "fatal" || key == "error") PrintJson({{key, value}});
      changed_.notify_all();
    }
    // A partial line left over was written after the complete ones.
    std::lock_guard<std::mutex> lock(mu_);
    // This runs only after every complete line of the chunk was handled. Trailing partial bytes
    // count as handled too, because the plugin wrote them after those lines.
    bytesHandled_ = bytesRead_;
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Set after the loop so that WaitReady and SyncOutput stop waiting once the output ends.
  outputClosed_ = true;
  changed_.notify_all();
}

void PluginProcess::SyncOutput(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  if (outputClosed_ || child_ == nullptr) return;
  // The target is taken under mu_, so the reader cannot move bytes from the pipe into bytesRead_
  // in between. For example, 1000 bytes read plus 300 still in the pipe means waiting until 1300
  // are handled.
  const uint64_t written = bytesRead_ + child_->PendingOutput();
  changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [&] { return bytesHandled_ >= written || outputClosed_; });
}

void PluginProcess::Interrupt() {
  std::lock_guard<std::mutex> lock(mu_);
  // A flag rather than a one-time signal, so an Interrupt that comes before WaitReady still makes
  // it fail.
  interrupted_ = true;
  changed_.notify_all();
}

bool PluginProcess::WaitReady(int timeoutMs, std::string* error) {
  std::unique_lock<std::mutex> lock(mu_);
  bool done = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    // Waking needs only addr_, yet success needs addr_ and token_. A ready line seen before any
    // token therefore ends as "ready line without a token".
    return !addr_.empty() || !fatal_.empty() || outputClosed_ || interrupted_;
  });
  // Checked first, so a stop wins over every other outcome.
  if (interrupted_) {
    *error = "stopped before the plugin was ready";
    return false;
  }
  if (!addr_.empty() && !token_.empty()) return true;
  if (!fatal_.empty()) {
    *error = "plugin could not open its endpoint: " + fatal_;
  } else if (outputClosed_) {
    *error = "plugin ended before its ready line";
  } else if (!done) {
    *error = "no ready line from the plugin within " + std::to_string(timeoutMs / 1000) + " s";
  } else {
    *error = "ready line without a token";
  }
  return false;
}

int PluginProcess::Reap(int timeoutMs) {
  if (!running_) return -1;
  // Cleared before waiting, so a second Reap or the destructor returns -1 instead of waiting
  // again.
  running_ = false;
  int status = child_->Wait(timeoutMs);
  // Joined after Wait, so the reader has finished with the output and child_ before the status is
  // returned.
  if (reader_.joinable()) reader_.join();
  return status;
}

namespace {

// Stop requests (SIGINT and SIGTERM; Ctrl-C, Ctrl-Break and closing the
// console on Windows). The first one ends the plugin with RilkoRpc.Exit at
// once, from the watcher thread, so that a call the plugin is busy with
// cannot hold the stop back; the main thread then issues no further step.
// It lives as long as the process, as the watcher thread does.
class StopWatch {
 public:
  static StopWatch& Instance() {
    // A heap object that is never deleted, so it is never destroyed under the detached watcher
    // thread.
    static StopWatch* watch = new StopWatch;
    return *watch;
  }
  // Starts the thread that waits for the stop request.
  void Arm() {
    // Detached: nothing joins this thread, and it runs OnStop at most once, when WaitForStopSignal
    // returns.
    std::thread([this] {
      platform::WaitForStopSignal();
      OnStop();
    }).detach();
  }
  [[nodiscard]] bool stopped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stopped_;
  }
  // Sleeps `duration`; false as soon as a stop request comes.
  [[nodiscard]] bool SleepFor(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mu_);
    // wait_for returns the predicate, true when stopped_ is set, so SleepFor gives false on a
    // stop. With a zero duration it only reports the current state.
    return !cv_.wait_for(lock, duration, [this] { return stopped_; });
  }
  // The plugin a stop interrupts while it starts.
  void SetProcess(PluginProcess* process) {
    std::lock_guard<std::mutex> lock(mu_);
    process_ = process;
    // A stop that arrived before registration is still applied here.
    if (stopped_ && process_ != nullptr) process_->Interrupt();
  }
  // The connection a stop sends RilkoRpc.Exit on; nullptr before it goes away.
  void SetClient(rilko::Client* client) {
    std::lock_guard<std::mutex> lock(mu_);
    client_ = client;
    // Likewise, a stop that came before the client existed sends Exit as soon as the client is
    // registered. Setting nullptr keeps OnStop away from a client being freed.
    if (stopped_ && client_ != nullptr) SendExit();
  }

 private:
  void OnStop() {
    // Holding mu_ while sending means SetClient(nullptr) cannot complete, and the client cannot be
    // reset, during a SendExit.
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    std::fputs("converter-sim: stop requested: ending the plugin with RilkoRpc.Exit\n", stderr);
    if (process_ != nullptr) process_->Interrupt();
    if (client_ != nullptr) SendExit();
    cv_.notify_all();
  }
  void SendExit() {
    // Callers hold mu_, so Exit goes out at most once, whether from OnStop or from a late
    // SetClient.
    if (exitSent_) return;
    exitSent_ = true;
    // The plugin ends at once and answers nothing.
    (void)client_->Send("RilkoRpc.Exit", 0);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  bool exitSent_ = false;
  PluginProcess* process_ = nullptr;
  rilko::Client* client_ = nullptr;
};

// The text a notice member holds, or empty.
std::string NoticeText(const nlohmann::ordered_json& notice, const char* key) {
  auto it = notice.find(key);
  return it != notice.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t NoticeStatus(const nlohmann::ordered_json& notice) {
  auto it = notice.find("status");
  // Yields 0 when "status" is missing or is not an integer.
  return it != notice.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// What GetConStateInfo says of the plugin's CMS connection, for a message.
std::string ConnectionText(rilko::Client& client) {
  bool timedOut = false;
  // Bounded to 5 s, so a plugin that is hung on the timed-out call cannot hold back this message
  // too.
  rilko::CallResult state =
      client.CallWithin("PluginObject.GetConStateInfo", "", std::chrono::seconds(5), &timedOut);
  if (timedOut) return "the plugin does not answer GetConStateInfo either";
  if (!state.error.empty()) return "GetConStateInfo failed: " + state.error;
  const nlohmann::json info = nlohmann::json::parse(state.reply, nullptr, false);
  if (!info.is_object()) return state.reply;
  std::string detail = info.value("detail", std::string());
  // For example, {"status":2,"detail":"x"} gives "status 2, x". A reply that is not an object is
  // returned as raw text.
  return "status " + std::to_string(info.value("status", int64_t{0})) + (detail.empty() ? "" : ", " + detail);
}

}  // namespace

int ConverterSimMain(int argc, char** argv) {
  // Before any thread starts: the stop requests go to the watcher thread.
  platform::PrepareStopSignals();
  std::string plugin;
  std::string proto;
  std::string workdir;
  std::string script;
  int64_t readyTimeout = 10;
  int64_t callTimeout = 300;
  bool version = false;
  common::FlagSet flags("converter-sim");
  flags.String("plugin", &plugin, "", "plugin program to start (required)");
  flags.String("proto", &proto, "unix", "endpoint the plugin is asked for: unix or tcp");
  flags.String("workdir", &workdir, "", "working directory of the plugin (default: a fresh temporary directory, kept afterwards with the plugin's logs)");
  flags.String("script", &script, "", "JSON script of steps to run instead of \"call\" arguments");
  flags.Int("ready-timeout", &readyTimeout, 10, "seconds to wait for the plugin's ready line");
  flags.Int("call-timeout", &callTimeout, 300,
            "seconds to wait for the reply to one call; a call without a reply by then is named, the "
            "rest of the steps is skipped and the exit status is 1 (0: wait as long as it takes)");
  flags.Bool("version", &version, false, "print the version and exit");
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string message;
  switch (flags.TryParse(args, &message)) {
    case common::FlagSet::Outcome::kOk:
      break;
    case common::FlagSet::Outcome::kHelp:
      std::fputs(common::VersionLine("converter-sim").c_str(), stdout);
      std::fputs(kHelp, stdout);
      std::fputs(flags.Usage().c_str(), stdout);
      return 0;
    case common::FlagSet::Outcome::kError:
      std::fprintf(stderr, "converter-sim: %s\n%s", message.c_str(), flags.Usage().c_str());
      return 2;
  }
  if (version) {
    std::fputs(common::VersionLine("converter-sim").c_str(), stdout);
    return 0;
  }
  auto usageError = [](const std::string& text) {
    std::fprintf(stderr, "converter-sim: %s (see --help)\n", text.c_str());
    return 2;
  };
  if (plugin.empty()) return usageError("--plugin is required");
  if (proto != "unix" && proto != "tcp") return usageError("--proto must be unix or tcp");
  // The value 0 is allowed and means an unbounded Call below.
  if (callTimeout < 0 || callTimeout > 86400) return usageError("--call-timeout must be 0 to 86400 seconds");

  std::string error;
  std::optional<std::vector<Step>> steps;
  if (!script.empty()) {
    // A script excludes positional arguments, so the two sources never mix.
    if (!flags.Args().empty()) return usageError("give either --script or \"call\" arguments, not both");
    std::ifstream in(script);
    if (!in) return usageError("cannot read script " + script);
    std::stringstream text;
    text << in.rdbuf();
    steps = ParseScript(text.str(), &error);
  } else {
    steps = ParseCallArgs(flags.Args(), &error);
  }
  if (!steps) return usageError(error);

  // The location is printed on standard error, so standard output holds only JSON lines.
  if (workdir.empty()) {
    std::string why;
    if (!platform::MakeTempDirectory("converter-sim-", &workdir, &why)) {
      std::fprintf(stderr, "converter-sim: cannot create a working directory: %s\n", why.c_str());
      return 1;
    }
    // Standard output carries only JSON lines; the place goes to standard error.
    std::fprintf(stderr, "converter-sim: the plugin runs in %s (kept afterwards, with its log files)\n",
                 workdir.c_str());
  } else if (!std::filesystem::is_directory(workdir)) {
    return usageError("working directory " + workdir + " does not exist");
  }

  StopWatch& watch = StopWatch::Instance();
  watch.Arm();

  // The plugin's error log tells why a message got no answer; what it held
  // before this run is skipped.
  const std::filesystem::path logDir =
      std::filesystem::path(workdir) / "log" / "pluginlogs" / std::filesystem::path(plugin).stem();
  ErrorLogFollower follower(logDir);
  EventStory story([&follower] { return follower.Poll(); }, [&follower] { return follower.found(); });

  PluginProcess process;
  process.SetNoticeHook([&story](const nlohmann::ordered_json& notice) {
    // A notice reaches converter-sim a moment after the plugin wrote it.
    story.Notice(NoticeStatus(notice), NoticeText(notice, "content"),
                 LocalLogTime(std::chrono::system_clock::now() - kNoticeLag), NoticeText(notice, "deviceID"));
  });
  // Registered before Start, so a stop during start-up interrupts WaitReady.
  watch.SetProcess(&process);
  if (!process.Start(plugin, {"-rilko:proto=" + proto}, workdir, &error)) {
    // Unregistered before returning, since `process` is destroyed on return and the watcher must
    // not touch it.
    watch.SetProcess(nullptr);
    std::fprintf(stderr, "converter-sim: %s\n", error.c_str());
    return 1;
  }
  auto giveUp = [&](const std::string& why) {
    std::fprintf(stderr, "converter-sim: %s\n", why.c_str());
    watch.SetProcess(nullptr);
    // Reap with 0 kills the plugin at once, so a plugin that never became ready is not left
    // running.
    process.Reap(0);
    return 1;
  };
  if (!process.WaitReady(static_cast<int>(readyTimeout * 1000), &error)) return giveUp(error);
  std::string address =
      process.proto() == "unix" ? (std::filesystem::path(workdir) / process.addr()).string() : process.addr();
  auto client = rilko::Client::Connect(process.proto(), address, process.token(), &error);
  if (client == nullptr) return giveUp("cannot connect to the plugin: " + error);
  watch.SetClient(client.get());

  // Atomic because async call threads set these while the main loop reads them.
  std::atomic<bool> anyError{false};
  std::atomic<bool> stuck{false};
  auto runCall = [&](const Step& step) {
    const std::string method = FullMethodName(step.call);
    const bool notify = method == "PluginObject.Notify";
    for (int call = 1;; ++call) {
      // A non-Notify call gets id -1 and never touches the story.
      const int id = notify ? story.NotifyStarted(step.arg) : -1;
      bool timedOut = false;
      rilko::CallResult result =
          callTimeout > 0 ? client->CallWithin(method, step.arg, std::chrono::seconds(callTimeout), &timedOut)
                          : client->Call(method, step.arg);
      if (timedOut) {
        result.error = "converter-sim: no reply within " + std::to_string(callTimeout) + " s (--call-timeout)";
        // From here the step loop stops before its next step.
        stuck = true;
      }
      PrintJson({{"method", method}, {"reply", result.reply}, {"error", result.error}});
      if (timedOut) {
        std::fprintf(stderr,
                     "converter-sim: %s did not finish within %lld s (--call-timeout); the remaining steps are "
                     "skipped; the plugin's CMS connection: %s\n",
                     method.c_str(), static_cast<long long>(callTimeout), ConnectionText(*client).c_str());
      }
      if (!result.error.empty()) anyError = true;
      if (notify) {
        // The notices the plugin wrote before its reply are read first.
        process.SyncOutput(2000);
        story.NotifyEnded(id, result.reply, result.error, timedOut);
      }
      // Events handed back without a result are handed in again, as the
      // converter does, when the step asks for it.
      if (timedOut || call >= step.repeatTimes || !result.error.empty() || EveryEventHasResult(result.reply)) break;
      // A stop request cuts the pause short and ends the repeats.
      if (!watch.SleepFor(std::chrono::milliseconds(step.repeatEveryMs))) break;
    }
  };
  std::vector<std::thread> pending;
  for (const Step& step : *steps) {
    if (watch.stopped() || stuck) break;
    // Tried in this order: wait, sleep, async call, then a plain call. Call and config steps keep
    // sleepMs at -1.
    if (step.waitAll) {
      for (auto& t : pending) t.join();
      pending.clear();
    } else if (step.sleepMs >= 0) {
      if (!watch.SleepFor(std::chrono::milliseconds(step.sleepMs))) break;
    } else if (step.async) {
      // std::thread copies its arguments, so each async thread works on its own copy of the step.
      pending.emplace_back(runCall, step);
    } else {
      runCall(step);
    }
  }
  // Async calls are joined even after a stop or a stuck call, so none outlives the client.
  for (auto& t : pending) t.join();

  // Summaries are printed before Exit is sent, while the plugin is still up.
  for (const nlohmann::ordered_json& summary : story.Summaries()) PrintJson({{"event", summary}});
  const bool stopped = watch.stopped();
  // After a stop, the watcher has already sent Exit, so it is not sent twice.
  if (!stopped && !client->Send("RilkoRpc.Exit", 0)) {
    std::fprintf(stderr, "converter-sim: cannot send RilkoRpc.Exit\n");
  }
  // Waits up to 5 s for the plugin to end, then kills it.
  int status = process.Reap(5000);
  // The client is unregistered before it is freed, so a late stop request cannot send on it.
  watch.SetClient(nullptr);
  watch.SetProcess(nullptr);
  client.reset();
  PrintJson({{"exit", status}});
  // A stop request fails the run even when every call and event succeeded.
  const bool failed = status != 0 || anyError || story.AnyEventUnforwarded() || stopped;
  return failed ? 1 : 0;
}

}  // namespace sim
