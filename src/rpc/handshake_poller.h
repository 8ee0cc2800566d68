#pragma once
// The accepted connections that have not finished their header block yet,
// all read by one thread with one poll: a peer that connects and says
// nothing costs a descriptor and a few hundred bytes, not a thread. Each
// connection has `timeout` from its Add to end its block. At most
// `maxWaiting` connections wait at once: a newcomer beyond that closes the
// one that has waited longest, so that a crowd of silent peers cannot keep
// a prompt one out.
//
// What becomes of a connection, on the poller's thread:
// - its block ends and carries the token: handed to `onAuthenticated` with
//   the bytes that came after the block;
// - its block ends without the token: closed, nothing written;
// - the peer closes first, the read fails, or the block grows past
//   kMaxHeaderBlock: an "error" line on standard output with the error text
//   ("EOF", "read: ...", "header block longer than 65536 bytes"), closed;
// - no end within `timeout`: error record "rpc: no header block within
//   <ms> ms; connection closed";
// - displaced by a newcomer: error record "rpc: <n> connections are waiting
//   for their header block; the oldest is closed".
//
// The thread starts with the first Add and lives until the poller is
// destroyed; while nothing waits it sleeps in the poll.
//
// Thread safety: Add, Stop and Waiting may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "platform/socket.h"
#include "rpc/header_block.h"

namespace rilko {

struct HandshakeLimits {
  // Time from Add to the end of the header block.
  std::chrono::milliseconds timeout{5000};
  // Connections waiting for their header block at once.
  int maxWaiting = 4096;
  // The time of the deadlines; nullptr: the system clock. Must outlive the
  // poller.
  common::Clock* clock = nullptr;
};

class HandshakePoller {
 public:
  // Takes a connection whose block carried the token, and `ahead`, the
  // bytes read after the block (at most 4096). Runs on the poller's thread:
  // it must not wait.
  using Authenticated = std::function<void(platform::UniqueFd connection, std::string ahead)>;

  HandshakePoller(HandshakeLimits limits, Authenticated onAuthenticated);
  // Stop().
  ~HandshakePoller();
  HandshakePoller(const HandshakePoller&) = delete;
  HandshakePoller& operator=(const HandshakePoller&) = delete;

  // Takes `connection` (an accepted socket) to wait for its header block
  // with `token`. When the poller's thread cannot be started, the
  // connection is closed with an error record.
  void Add(platform::UniqueFd connection, const std::string& token);

  // Closes what still waits and ends the thread: onAuthenticated is not
  // called any more when it returns. Later Adds close their connection.
  void Stop();

  // Connections waiting for their header block now.
  [[nodiscard]] int Waiting() const { return waiting_.load(); }

 private:
  struct Pending {
    Pending(platform::UniqueFd fd, const std::string& token, int64_t deadlineMs)
        : connection(std::move(fd)), token(token), deadlineMs(deadlineMs), scanner(this->token) {}
    platform::UniqueFd connection;
    const std::string token;
    const int64_t deadlineMs;
    HeaderBlockScanner scanner;  // refers to `token`
  };
  using PendingList = std::list<std::unique_ptr<Pending>>;

  // REQUIRES: mutex_ held. Starts the thread and its wake-up pair.
  bool StartLocked(std::string* error);
  void Run();
  // Closes the connections past their deadline, polls, reads what came.
  void Round(PendingList& waitingList, std::vector<platform::PollSocket>& entries,
             std::vector<PendingList::iterator>& polled, std::vector<char>& scratch);
  // Moves the newcomers into `waitingList` and closes the oldest beyond the
  // bound. False once the poller stops.
  bool TakeNewcomers(PendingList& waitingList);
  // Reads what arrived on `pending`; true when it is done with (handed on or
  // closed).
  bool ReadSome(Pending& pending, std::vector<char>& scratch);
  void Close(const PendingList::iterator& it, PendingList& waitingList);

  // Constant after construction
  const HandshakeLimits limits_;
  common::Clock& clock_;
  const Authenticated onAuthenticated_;

  std::atomic<int> waiting_{0};

  std::mutex mutex_;
  PendingList newcomers_;        // guarded by mutex_
  bool wakePending_ = false;     // guarded by mutex_: a wake-up byte is on its way
  bool stopping_ = false;        // guarded by mutex_
  std::thread thread_;           // guarded by mutex_ until joined
  platform::UniqueFd wakeRead_;  // set under mutex_ before the thread starts
  platform::UniqueFd wakeWrite_;
};

}  // namespace rilko
