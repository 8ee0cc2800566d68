#include "rpc/handshake_poller.h"

#include <algorithm>
#include <exception>

#include "common/applog.h"
#include "rpc/server.h"

namespace rilko {
namespace {

// The longest poll while connections wait: the deadlines are read from the
// injectable clock, whose time may move without waking the poll.
constexpr int64_t kLongestPollMs = 100;

// One read per connection and round; also the most bytes that can follow a
// block within it, which the reader of the RPC stream takes over.
constexpr size_t kReadBytes = 4096;

}  // namespace

HandshakePoller::HandshakePoller(HandshakeLimits limits, Authenticated onAuthenticated)
    : limits_(limits),
      clock_(limits.clock != nullptr ? *limits.clock : common::SystemClock()),
      onAuthenticated_(std::move(onAuthenticated)) {}

HandshakePoller::~HandshakePoller() { Stop(); }

void HandshakePoller::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (thread_.joinable()) {
      const char byte = 0;
      std::string ignored;
      (void)platform::WriteAll(wakeWrite_.Get(), std::span<const char>(&byte, 1), &ignored);
    }
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_ -= static_cast<int>(newcomers_.size());
  newcomers_.clear();  // those the thread never took
}

bool HandshakePoller::StartLocked(std::string* error) {
  if (thread_.joinable()) return true;
  if (!wakeRead_ && !platform::ConnectedPair(&wakeRead_, &wakeWrite_, error)) return false;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  return true;
}

void HandshakePoller::Add(platform::UniqueFd connection, const std::string& token) {
  const int64_t deadline = clock_.NowMonotonicMs() + limits_.timeout.count();
  std::string error;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;  // `connection` closes here
    if (!StartLocked(&error)) {
      applog::Error("rpc: cannot start reading header blocks: {}; connection closed", error);
      return;  // `connection` closes here
    }
    newcomers_.push_back(std::make_unique<Pending>(std::move(connection), token, deadline));
    ++waiting_;
    wake = !wakePending_;
    wakePending_ = true;
  }
  if (wake) {
    const char byte = 0;
    (void)platform::WriteAll(wakeWrite_.Get(), std::span<const char>(&byte, 1), &error);
  }
}

bool HandshakePoller::TakeNewcomers(PendingList& waitingList) {
  // The wake-up bytes go before the newcomers are taken: a byte written
  // after this point announces newcomers this round does not see yet.
  (void)platform::DiscardPending(wakeRead_.Get());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    waitingList.splice(waitingList.end(), newcomers_);
    wakePending_ = false;
  }
  const size_t bound = static_cast<size_t>(std::max(limits_.maxWaiting, 1));
  while (waitingList.size() > bound) {
    applog::Error("rpc: {} connections are waiting for their header block; the oldest is closed",
                  waitingList.size());
    Close(waitingList.begin(), waitingList);
  }
  return true;
}

void HandshakePoller::Close(const PendingList::iterator& it, PendingList& waitingList) {
  waitingList.erase(it);
  --waiting_;
}

bool HandshakePoller::ReadSome(Pending& pending, std::vector<char>& scratch) {
  std::string error;
  const long got = platform::ReceiveNow(pending.connection.Get(), scratch, &error);
  if (got == -2) return false;  // nothing after all
  if (got == 0) {
    WriteLine("error", "EOF");
    return true;
  }
  if (got < 0) {
    WriteLine("error", "read: " + error);
    return true;
  }
  const std::string_view bytes(scratch.data(), static_cast<size_t>(got));
  size_t used = 0;
  switch (pending.scanner.Feed(bytes, &used)) {
    case HeaderBlockScanner::Progress::kMore:
      return false;
    case HeaderBlockScanner::Progress::kTooLong:
      WriteLine("error", "header block longer than " + std::to_string(kMaxHeaderBlock) + " bytes");
      return true;
    case HeaderBlockScanner::Progress::kComplete:
      // Anything but the token closes the connection without a word.
      if (pending.scanner.TokenMatches()) {
        onAuthenticated_(std::move(pending.connection), std::string(bytes.substr(used)));
      }
      return true;
  }
  return true;
}

void HandshakePoller::Run() {
  PendingList waitingList;  // oldest first, so also by deadline
  std::vector<platform::PollSocket> entries;
  std::vector<PendingList::iterator> polled;
  std::vector<char> scratch(kReadBytes);
  while (TakeNewcomers(waitingList)) {
    try {
      Round(waitingList, entries, polled, scratch);
    } catch (const std::exception& e) {
      applog::Error("rpc: reading header blocks failed: {}", e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(kLongestPollMs));
    }
  }
  waiting_ -= static_cast<int>(waitingList.size());
}

void HandshakePoller::Round(PendingList& waitingList, std::vector<platform::PollSocket>& entries,
                            std::vector<PendingList::iterator>& polled, std::vector<char>& scratch) {
  const int64_t now = clock_.NowMonotonicMs();
  while (!waitingList.empty() && waitingList.front()->deadlineMs <= now) {
    applog::Error("rpc: no header block within {} ms; connection closed", limits_.timeout.count());
    Close(waitingList.begin(), waitingList);
  }
  // The wake-up socket first, then every waiting connection.
  entries.assign(1, platform::PollSocket{.fd = wakeRead_.Get(), .read = true});
  polled.clear();
  for (auto it = waitingList.begin(); it != waitingList.end(); ++it) {
    entries.push_back(platform::PollSocket{.fd = (*it)->connection.Get(), .read = true});
    polled.push_back(it);
  }
  const int timeoutMs =
      waitingList.empty()
          ? -1
          : static_cast<int>(std::clamp<int64_t>(waitingList.front()->deadlineMs - now, 0, kLongestPollMs));
  if (platform::PollSockets(entries, timeoutMs) < 0) {
    applog::Error("rpc: waiting for header blocks: poll: {}", platform::SystemErrorText(platform::LastSocketError()));
    // Not to spin on a lasting failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(kLongestPollMs));
    return;
  }
  for (size_t i = 0; i < polled.size(); ++i) {
    if (entries[i + 1].readable && ReadSome(**polled[i], scratch)) Close(polled[i], waitingList);
  }
}

}  // namespace rilko
