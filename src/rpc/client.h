#pragma once
// The converter service's side of a plugin connection: connects to the
// announced endpoint, sends the header block with the token, then makes gob
// RPC calls. Calls may be made from several threads at once; one reader
// thread matches the responses to the waiting calls by sequence number.
//
// Thread safety: every method may be called from any thread. The destructor
// must not race with calls in progress.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rpc/dispatcher.h"
#include "rpc/gob_encoder.h"

namespace rilko {

class Client {
 public:
  // Connects to `addr` ("127.0.0.1:1024" for tcp, a socket path for unix) and
  // sends "Auth-Token: <token>\n\n". Nullptr with `error` on failure.
  [[nodiscard]] static std::unique_ptr<Client> Connect(const std::string& proto, const std::string& addr,
                                                       const std::string& token, std::string* error);
  // Takes over `fd`, a connection whose header block has been sent.
  explicit Client(int fd);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Calls "Type.Method" with a text argument and waits for the answer. When
  // the connection fails first, `error` is "connection is shut down" or the
  // stream's error.
  [[nodiscard]] CallResult Call(const std::string& serviceMethod, const std::string& argument);
  // Like Call, but waits at most `limit`. When the answer has not come by
  // then, `*timedOut` is set and the result is empty; an answer that comes
  // later is read and dropped.
  [[nodiscard]] CallResult CallWithin(const std::string& serviceMethod, const std::string& argument,
                                      std::chrono::milliseconds limit, bool* timedOut);
  [[nodiscard]] IntCallResult CallInt(const std::string& serviceMethod, int64_t argument);
  // Sends an integer call without waiting for an answer (RilkoRpc.Exit).
  [[nodiscard]] bool Send(const std::string& serviceMethod, int64_t argument);

  // Writes raw bytes on the connection (tests: garbage, partial messages).
  [[nodiscard]] bool WriteRaw(const std::string& bytes);

 private:
  struct Pending {
    bool isInt = false;
    bool done = false;
    CallResult text;
    IntCallResult number;
  };
  uint64_t Start(const std::string& serviceMethod, const std::string& body, bool isInt,
                 std::shared_ptr<Pending>* pending);
  void Wait(const std::shared_ptr<Pending>& pending);
  // False when `limit` passed first; the call is then forgotten.
  bool WaitFor(uint64_t seq, const std::shared_ptr<Pending>& pending, std::chrono::milliseconds limit);
  void ReadLoop();
  void FailAll(const std::string& error);

  int fd_;
  std::mutex sendMutex_;
  GobEncoder encoder_;  // guarded by sendMutex_
  uint64_t nextSeq_ = 0;  // guarded by sendMutex_
  std::mutex pendingMutex_;
  std::condition_variable pendingChanged_;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;  // guarded by pendingMutex_
  std::string shutdownError_;                              // guarded by pendingMutex_
  std::thread reader_;
};

}  // namespace rilko
