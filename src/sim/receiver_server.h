#pragma once
// A DC-09 receiver on a loopback TCP port: accepts any number of transmitter
// connections, parses every frame, reports it, and answers it (ACK, NAK, DUH),
// stays silent or closes the connection, as configured, so that installations
// and tests can rehearse faults.
//
// Thread safety: Start and Stop from one controlling thread; Messages,
// MessageCount and Port from any thread. The report callback runs on the
// connection threads, one call at a time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/receiver_sim.h"

namespace sim {

enum class AnswerMode { kAck, kNak, kDuh, kSilent, kClose };

// Parses "ack", "nak", "duh", "silent", "close".
bool ParseAnswerMode(std::string_view text, AnswerMode* mode);
std::string_view ToText(AnswerMode mode);

struct ReceiverOptions {
  std::string host = "127.0.0.1";
  int port = 0;                        // 0 picks a free port
  std::string key;                     // AES-128 key bytes (16) or empty
  AnswerMode answer = AnswerMode::kAck;
  int64_t answerAfter = 0;             // ACK the first N messages, then `answer`
};

class ReceiverServer {
 public:
  // Called once per received frame with the parsed message and what was done.
  using Report = std::function<void(const Dc09Message& message, std::string_view answer)>;

  explicit ReceiverServer(ReceiverOptions options, Report report = {});
  ~ReceiverServer();  // stops
  ReceiverServer(const ReceiverServer&) = delete;
  ReceiverServer& operator=(const ReceiverServer&) = delete;

  // Binds and listens; false with `error` when the address cannot be used.
  [[nodiscard]] bool Start(std::string* error);
  // Closes the listener and every connection, joins the threads.
  void Stop();

  int Port() const { return port_; }
  // Every message received so far, in arrival order.
  std::vector<Dc09Message> Messages() const;
  int64_t MessageCount() const { return count_.load(); }
  // Changes the answer from now on (tests switch a receiver between good and bad).
  void SetAnswer(AnswerMode mode, int64_t answerAfter = 0);

 private:
  void AcceptLoop();
  void Serve(int fd);
  // What to do with the next message, by the count so far.
  AnswerMode NextAnswer();

  const ReceiverOptions options_;
  const Report report_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> count_{0};
  std::thread acceptThread_;

  mutable std::mutex mu_;
  AnswerMode answer_;                   // guarded by mu_
  int64_t answerAfter_;                 // guarded by mu_
  std::vector<Dc09Message> messages_;   // guarded by mu_
  std::vector<std::thread> connThreads_;  // guarded by mu_
  std::vector<int> connFds_;            // guarded by mu_
  std::mutex reportMu_;                 // serialises report_ calls
};

}  // namespace sim
