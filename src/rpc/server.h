#pragma once
// rilko: the plugin side of the converter service's RPC connection. When the
// process loads it draws the 64-character authentication token, defines the
// flags -rilko:proto, -rilko:unixdir and -rilko:prefix and registers the
// auxiliary object RilkoRpc (method Exit). The plugin registers its own object,
// then Run opens a local endpoint, announces it on standard output
// ("qx_converter: <key>: <value>" lines) and serves authenticated connections
// for ever (see Dispatcher for how calls are run and what is bounded).
//
// Thread safety: Register must be called before Run, from one thread (the
// program's main). WriteLine may be called from any thread at any time. Method
// callbacks run concurrently (several calls of one connection, several
// connections) and must be thread-safe themselves.

#include <concepts>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

namespace rilko {

// Outcome of one remote call. An empty `error` means success; otherwise the
// call ends with that error text and `reply` is not sent.
struct CallResult {
  std::string reply;
  std::string error;
};

// How a method's calls are run. Values are stable; never renumber.
enum class MethodKind : int {
  // May wait (for a link, a receiver's answer, a sleep, another call): runs on
  // a worker thread, so that the connection goes on being read meanwhile.
  kBlocking = 0,
  // Never waits for anything but short-held locks: runs on the thread that
  // reads the connection and is answered before the next request is read.
  kInline = 1,
};

// One remote method: takes the call's text argument. Made from any callable
// with that signature; the kind is kBlocking unless given.
struct Method {
  Method() = default;
  template <typename F>
    requires(!std::same_as<std::remove_cvref_t<F>, Method> &&
             std::is_invocable_r_v<CallResult, F&, const std::string&>)
  Method(F function, MethodKind methodKind = MethodKind::kBlocking)  // NOLINT: implicit on purpose
      : call(std::move(function)), kind(methodKind) {}

  CallResult operator()(const std::string& argument) const { return call(argument); }

  std::function<CallResult(const std::string& argument)> call;
  MethodKind kind = MethodKind::kBlocking;
};

// Registers an object under `typeName` ("PluginObject"); its remote methods
// are called as "<typeName>.<method name>". Registering after Run started
// serving is a programming error: the process stops with
// "Do not call Register after Run".
void Register(const std::string& typeName, std::map<std::string, Method> methods);

// Parses the flags from argv[1..] unless they were parsed already (a flag
// error prints the usage and exits with status 2, -h/-help exits 0), writes the
// "objects" line, opens the endpoint, writes the "auth-token" and "ready" lines
// and serves for ever. Returns only when no endpoint could be opened, after the
// "fatal" line; the return value is then non-zero.
[[nodiscard]] int Run(int argc, char** argv);

// Parses the command line ahead of Run, so that nothing else happens for a
// request the flags answer: -h/-help prints "<program> <version>" and the
// usage on standard error and exits 0; -version prints "<program> <version>"
// on standard output and exits 0; a bad flag prints the message and the usage
// and exits 2. Does nothing when the flags were parsed already.
void ParseFlags(std::string_view program, int argc, char** argv);

// Ends the process at once with exit status `status`, as RilkoRpc.Exit does:
// the unix socket file is removed, nothing else runs. Calls in progress,
// links and heartbeats end with the process, whose end closes every
// connection, listener and serial line it held. Callable from any thread.
[[noreturn]] void EndProcess(int status);

// Writes "qx_converter: <key>: <value>\n" to standard output with a single
// gathering write call (retried on interruption or a short write), so that
// lines of several threads never mix.
void WriteLine(std::string_view key, std::string_view value);

}  // namespace rilko
