#include "rpc/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/applog.h"
#include "common/crypto.h"
#include "common/flags.h"
#include "common/version.h"
#include "platform/exit_cleanup.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "rpc/dispatcher.h"
#include "rpc/endpoint.h"

namespace rilko {
namespace {

// The plugin's dispatcher: the connections that wait for their header block
// stay well below the descriptors the process may hold, so that a crowd of
// them never keeps the accept loop from taking the converter's connection
// (a newcomer beyond the bound closes the one that waited longest).
DispatcherLimits ServerLimits() {
  DispatcherLimits limits;
  const int64_t descriptors = platform::OpenDescriptorLimit();
  const int64_t spare = std::max<int64_t>(64, descriptors / 8);
  limits.maxHeaderWaiting =
      static_cast<int>(std::clamp<int64_t>(descriptors - spare, 16, limits.maxHeaderWaiting));
  return limits;
}

// The one server of the process (config, token, registered objects).
struct ServerState {
  ServerState() : flags(platform::ProgramName()), dispatcher(ServerLimits()) {
    secret = common::RandomString(64, kRandomAlphabet);
    flags.String("rilko:proto", &proto, "unix", "Protocol to use: unix or tcp");
    flags.String("rilko:unixdir", &unixdir, "", "Alternative directory for unix socket");
    flags.String("rilko:prefix", &prefix, "rilko", "Prefix to output lines");
    flags.Bool("version", &version, false, "Print the version and exit");
    // RilkoRpc.Exit: the converter service ends the plugin this way; nothing is
    // answered. The socket file goes with the process.
    dispatcher.RegisterInt(
        "RilkoRpc", "Exit",
        [](int64_t status) -> IntCallResult { EndProcess(static_cast<int>(status)); },
        MethodKind::kBlocking);
    objs.push_back("RilkoRpc");
  }

  // Constant after construction
  std::string secret;
  // Written before `running` is set, read-only afterwards
  std::string proto;
  std::string addr;
  std::string prefix;   // accepted, not used: the output label is fixed
  std::string unixdir;  // accepted, not used: sockets go to the working directory
  bool version = false;
  std::vector<std::string> objs;
  common::FlagSet flags;
  Dispatcher dispatcher;
  std::atomic<bool> running{false};
};

ServerState& State() {
  // Never destroyed: connection threads may still run while the process exits.
  static ServerState* state = new ServerState();
  return *state;
}

// Created when the process loads, before main, so the token exists from the start.
[[maybe_unused]] const bool kLoaded = (State(), true);

void AcceptForever(ServerState& state, int listener) {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    std::string err;
    int code = 0;
    platform::UniqueFd conn = platform::Accept(listener, &err, &code);
    if (!conn) {
      WriteLine("fatal", std::string("err-http-serve: accept ") + state.proto + " " + state.addr + ": " +
                             platform::SystemErrorText(code));
      // Out of descriptors and the like: wait a little before trying again.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    state.dispatcher.Accept(conn.Release(), state.secret);
  }
}

}  // namespace

void EndProcess(int status) {
  platform::RemoveFileNow();
  std::_Exit(status);
}

void Register(const std::string& typeName, std::map<std::string, Method> methods) {
  ServerState& state = State();
  if (state.running.load()) {
    std::fputs("Do not call Register after Run\n", stderr);
    std::abort();
  }
  state.objs.push_back(typeName);
  state.dispatcher.Register(typeName, std::move(methods));
}

void ParseFlags(std::string_view program, int argc, char** argv) {
  ServerState& state = State();
  if (state.flags.Parsed()) return;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string message;
  switch (state.flags.TryParse(args, &message)) {
    case common::FlagSet::Outcome::kOk:
      break;
    case common::FlagSet::Outcome::kHelp:
      std::fputs((common::VersionLine(program) + state.flags.Usage()).c_str(), stderr);
      std::exit(0);
    case common::FlagSet::Outcome::kError:
      std::fputs((message + "\n" + state.flags.Usage()).c_str(), stderr);
      std::exit(2);
  }
  if (state.version) {
    std::fputs(common::VersionLine(program).c_str(), stdout);
    std::exit(0);
  }
}

int Run(int argc, char** argv) {
  ServerState& state = State();
  if (!state.flags.Parsed()) state.flags.Parse(argc, argv);
  state.running.store(true);

  std::string objects;
  for (const auto& name : state.objs) objects += (objects.empty() ? "" : ", ") + name;
  WriteLine("objects", objects);

  if (state.proto != "tcp") state.proto = "unix";
  std::unique_ptr<Endpoint> endpoint = MakeEndpoint(state.proto);
  platform::UniqueFd listener;
  std::string error;
  for (int attempt = 0; attempt < endpoint->Retries() && !listener; ++attempt) {
    state.addr = endpoint->NextAddr();
    listener = Listen(state.proto, state.addr, &error);
  }
  if (!listener) {
    WriteLine("fatal", "err-connection-failed: Could not connect in " + std::to_string(endpoint->Retries()) +
                           " attemps, using " + state.proto + " protocol");
    applog::Error("{}", error);
    return 1;
  }
  if (state.proto == "unix") platform::RemoveFileAtExit(state.addr);
  WriteLine("auth-token", state.secret);
  WriteLine("ready", "proto=" + state.proto + " addr=" + state.addr);
  AcceptForever(state, listener.Get());
  return 1;  // not reached
}

}  // namespace rilko
