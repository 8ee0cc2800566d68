#pragma once
// The RPC side of rilko: the registered objects and the serving of accepted
// connections (header handshake, then the gob request stream).
//
// Until its header block has ended, a connection of Accept costs no thread:
// one poller reads all of them (handshake_poller.h). Each authenticated
// connection then has one thread that reads it. A call of a kInline method
// runs on that thread and is answered before the next request is read; a
// call of a kBlocking method goes to the call workers (call_workers.h), so
// the calls of one connection overlap and a short query never waits behind a
// blocked one. Responses are written whole, one at a time, in completion
// order.
//
// What a peer can hold is bounded: a connection must complete its header
// block within `headerTimeout` (else it is closed), at most
// `maxHeaderWaiting` connections wait for theirs (a newcomer beyond that
// closes the one that has waited longest), and blocking calls share the
// workers' threads and queue. Each such closing is one error record in the
// plugin log.
//
// Thread safety: Register* before the first Accept or ServeConnection, from
// one thread. Accept and ServeConnection may then run on many threads at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "platform/socket.h"
#include "rpc/call_workers.h"
#include "rpc/handshake_poller.h"
#include "rpc/server.h"

namespace rilko {

struct IntCallResult {
  int64_t reply = 0;
  std::string error;  // empty = success
};
// A method whose argument and reply are integers (RilkoRpc.Exit).
using IntMethod = std::function<IntCallResult(int64_t argument)>;

struct DispatcherLimits {
  // Time from Accept (or ServeConnection) to the end of the header block.
  std::chrono::milliseconds headerTimeout{5000};
  // Connections of Accept waiting for their header block at once.
  int maxHeaderWaiting = 4096;
  // The time of the header deadlines of Accept; nullptr: the system clock.
  // Must outlive the dispatcher.
  common::Clock* clock = nullptr;
  // The call workers; their stack size is also that of connection threads.
  CallWorkersLimits workers;
};

class Dispatcher {
 public:
  explicit Dispatcher(DispatcherLimits limits = {});
  // Waits until no connection is served and every call has been answered.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void Register(const std::string& typeName, std::map<std::string, Method> methods);
  void RegisterInt(const std::string& typeName, const std::string& methodName, IntMethod method,
                   MethodKind kind = MethodKind::kBlocking);

  // Takes the accepted connection `fd` (owned from now on): the poller waits
  // for its header block, and once that carries `token` the connection is
  // served on a thread of its own with a small stack, as ServeConnection
  // serves it after the block.
  void Accept(int fd, const std::string& token);

  // Serves the accepted connection `fd` (owned from now on) on the calling
  // thread until the peer closes it or sends what cannot be decoded: reads
  // the header block, and unless its Auth-Token equals `token` closes at once
  // without output. A header block that cannot be read gives one "error" line
  // on standard output; one not complete within headerTimeout gives an error
  // record instead. Blocking calls may still be running when it returns; the
  // descriptor closes after the last of them answered.
  void ServeConnection(int fd, const std::string& token);

  // Threads of the call workers alive now.
  [[nodiscard]] int WorkerThreads() const { return workers_.Threads(); }
  // Connections of Accept waiting for their header block now.
  [[nodiscard]] int HeaderWaiting() const { return handshakes_.Waiting(); }
  // Connections served now (past their header block).
  [[nodiscard]] int Connections();

 private:
  struct Entry {
    Method text;       // set for text methods
    IntMethod number;  // set for integer methods
    MethodKind kind = MethodKind::kBlocking;
  };
  struct Session;
  // Finds "Type.Method"; nullptr with Go's error text otherwise.
  const Entry* Find(const std::string& serviceMethod, std::string* error) const;
  // Starts serving a connection of Accept whose header block carried the
  // token; `ahead` holds the bytes read after the block.
  void Admit(platform::UniqueFd connection, std::string ahead);
  // Serves the calls of an authenticated connection; then leaves the count.
  void ServeCalls(int fd, const std::string& ahead);
  // Reads and runs (or hands on) requests until the connection ends.
  void ReadCalls(Session& session);

  // Constant after construction
  const DispatcherLimits limits_;
  // Constant once serving started
  std::map<std::string, std::map<std::string, Entry>> services_;

  std::mutex connectionsMutex_;
  std::condition_variable connectionsDone_;
  int connections_ = 0;  // guarded by connectionsMutex_: being served

  // Its thread hands connections to Admit, which uses the above.
  HandshakePoller handshakes_;
  // Declared last: its destructor waits for the calls, which use the above.
  CallWorkers workers_;
};

}  // namespace rilko
