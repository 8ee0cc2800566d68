#pragma once
// The RPC side of rilko: the registered objects and the serving of one
// accepted connection (header handshake, then the gob request stream).
// Each call runs on a thread of its own, so calls of one connection overlap;
// responses are written whole, one at a time, in completion order.
//
// Thread safety: Register* before the first ServeConnection, from one thread.
// ServeConnection may then run on many threads at once.

#include <cstdint>
#include <functional>
#include <map>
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
  void Register(const std::string& typeName, std::map<std::string, Method> methods);
  void RegisterInt(const std::string& typeName, const std::string& methodName, IntMethod method);

  // Serves the accepted connection `fd` (owned from now on) until the peer
  // closes it or sends what cannot be decoded: reads the header block, and
  // unless its Auth-Token equals `token` closes at once without output. A
  // header block that cannot be read gives one "error" line on standard output.
  void ServeConnection(int fd, const std::string& token) const;

 private:
  struct Entry {
    Method text;     // set for text methods
    IntMethod number;  // set for integer methods
  };
  // Finds "Type.Method"; nullptr with Go's error text otherwise.
  const Entry* Find(const std::string& serviceMethod, std::string* error) const;

  std::map<std::string, std::map<std::string, Entry>> services_;
};

}  // namespace rilko
