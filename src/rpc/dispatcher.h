#pragma once
// The RPC side of rilko: the registered objects and the serving of one
// accepted connection (header handshake, then the gob request stream).
// Each call runs on a thread of its own, so calls of one connection overlap;
// responses are written whole, one at a time, in completion order.
// ServeConnection returns once the first call is under way; reading goes on
// in other threads until the connection ends.
//
// Thread safety: Register* before the first ServeConnection, from one thread.
// ServeConnection may then run on many threads at once.

#include <cstdint>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rpc/server.h"

namespace rilko {

struct IntCallResult {
  int64_t reply = 0;
  std::string error;  // empty = success
};
// A method whose argument and reply are integers (RilkoRpc.Exit).
using IntMethod = std::function<IntCallResult(int64_t argument)>;

class Dispatcher {
 public:
  Dispatcher() = default;
  // Waits until no connection is being read any more.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void Register(const std::string& typeName, std::map<std::string, Method> methods);
  void RegisterInt(const std::string& typeName, const std::string& methodName, IntMethod method);

  // Serves the accepted connection `fd` (owned from now on) until the peer
  // closes it or sends what cannot be decoded: reads the header block, and
  // unless its Auth-Token equals `token` closes at once without output. A
  // header block that cannot be read gives one "error" line on standard output.
  // Returns when the connection ends or when its first call starts (other
  // threads then serve it on).
  void ServeConnection(int fd, const std::string& token) const;

 private:
  struct Entry {
    Method text;     // set for text methods
    IntMethod number;  // set for integer methods
  };
  struct Session;
  // Finds "Type.Method"; nullptr with Go's error text otherwise.
  const Entry* Find(const std::string& serviceMethod, std::string* error) const;
  // Reads requests until one is callable, hands the reading on to another
  // thread and runs that call; returns when the connection ends.
  void ReadCalls(std::shared_ptr<Session> session) const;

  // Constant once serving started
  std::map<std::string, std::map<std::string, Entry>> services_;
  // Connections still being read; guarded by readersMutex_
  mutable std::mutex readersMutex_;
  mutable std::condition_variable readersDone_;
  mutable int readers_ = 0;
};

}  // namespace rilko
