#pragma once
// An in-process CMS receiver on 127.0.0.1 (port chosen by the system) that
// misbehaves on cue: answers, echoes, stays silent, closes without answering,
// answers in two pieces, holds answers until released, or refuses connections.
// The fixture owns its threads; the destructor ends them.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace linktest {

class ScriptedReceiver {
 public:
  enum class Mode {
    kAnswer,              // answer every message with `answer`
    kEcho,                // send every message back
    kTagged,              // answer the message's first byte followed by `answer`
    kSilent,              // read and never answer
    kCloseWithoutAnswer,  // read one message, close
    kTwoPieces,           // answer the first message with piece 1 now and
                          // piece 2 after ReleaseSecondPiece(); others: silent
  };

  // Listens on `port` (0: the system picks one).
  explicit ScriptedReceiver(int port = 0);
  ~ScriptedReceiver();
  ScriptedReceiver(const ScriptedReceiver&) = delete;
  ScriptedReceiver& operator=(const ScriptedReceiver&) = delete;

  int Port() const { return port_; }
  // Script for messages from now on.
  void SetMode(Mode mode, std::string answer = "ACK");
  // Messages are read in units of `size` bytes (0: whatever one read gives).
  void SetMessageSize(size_t size);
  // Reads at most `bytesPerSecond` (0: as fast as they come), like a
  // receiver on a slow line.
  void SetReadRate(size_t bytesPerSecond);
  // While held, answers wait (after the message has been read) until Release.
  void HoldAnswers();
  void Release();
  // Lets the second piece go and waits (real time, up to 5 s) until it has
  // been written.
  void ReleaseSecondPiece();
  // Waits (real time, up to 5 s) until `count` messages have arrived.
  bool WaitForMessages(size_t count);
  // Closes the listener: later connection attempts are refused.
  void Refuse();

  int Accepted() const { return accepted_.load(); }
  // Waits (real time, up to 5 s) until `count` connections have been accepted.
  bool WaitForAccepted(int count);
  // Connections the receiver still holds open (closed by the peer -> gone).
  int OpenConnections() const { return open_.load(); }
  std::vector<std::string> Messages() const;

 private:
  void acceptLoop();
  void serve(platform::UniqueFd con);

  platform::UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::kAnswer;
  std::string answer_ = "ACK";
  size_t messageSize_ = 0;
  size_t readRate_ = 0;
  bool held_ = false;
  bool secondPieceReleased_ = false;
  bool secondPieceWritten_ = false;
  std::vector<std::string> messages_;
  std::vector<int> conFds_;

  std::thread acceptThread_;
  std::list<std::thread> conThreads_;
};

// A loopback port on which nothing listens (bound, then released).
int UnusedPort();

}  // namespace linktest
