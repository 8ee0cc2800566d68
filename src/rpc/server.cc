#include "rpc/server.h"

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
#include "platform/process.h"
#include "platform/socket.h"
#include "rpc/dispatcher.h"
#include "rpc/endpoint.h"

namespace rilko {
namespace {

// The one server of the process (config, token, registered objects).
struct ServerState {
  ServerState() : flags(platform::ProgramName()) {
    secret = common::RandomString(64, kRandomAlphabet);
    flags.String("rilko:proto", &proto, "unix", "Protocol to use: unix or tcp");
    flags.String("rilko:unixdir", &unixdir, "", "Alternative directory for unix socket");
    flags.String("rilko:prefix", &prefix, "rilko", "Prefix to output lines");
    // RilkoRpc.Exit: the converter service ends the plugin this way; nothing is answered.
    dispatcher.RegisterInt("RilkoRpc", "Exit", [](int64_t status) -> IntCallResult {
      std::_Exit(static_cast<int>(status));
    });
    objs.push_back("RilkoRpc");
  }

  // Constant after construction
  std::string secret;
  // Written before `running` is set, read-only afterwards
  std::string proto;
  std::string addr;
  std::string prefix;   // accepted, not used: the output label is fixed
  std::string unixdir;  // accepted, not used: sockets go to the working directory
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
    const int fd = conn.Release();
    try {
      std::thread([&state, fd] {
        try {
          state.dispatcher.ServeConnection(fd, state.secret);
        } catch (const std::exception& e) {
          applog::Error("rpc connection failed: {}", e.what());
        } catch (...) {
          applog::Error("rpc connection failed");
        }
      }).detach();
    } catch (const std::exception& e) {
      applog::Error("rpc: cannot start a connection thread: {}", e.what());
      platform::UniqueFd closing(fd);
    }
  }
}

}  // namespace

void Register(const std::string& typeName, std::map<std::string, Method> methods) {
  ServerState& state = State();
  if (state.running.load()) {
    std::fputs("Do not call Register after Run\n", stderr);
    std::abort();
  }
  state.objs.push_back(typeName);
  state.dispatcher.Register(typeName, std::move(methods));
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
  WriteLine("auth-token", state.secret);
  WriteLine("ready", "proto=" + state.proto + " addr=" + state.addr);
  AcceptForever(state, listener.Get());
  return 1;  // not reached
}

}  // namespace rilko
