/*
 * Implements the scripted receiver: the constructor binds a loopback listener and starts an accept
 * thread, and each accepted connection gets its own thread running serve. serve reads bytes,
 * optionally throttled, slices them into messages, records each, waits while answers are held,
 * then answers by the current mode. Script settings, recorded messages and the open descriptors
 * sit under mu_, and cv_ wakes both test-side waiters and serving threads. The destructor sets
 * stopping_, closes the listener through Refuse, shuts down open connections so blocked reads
 * return, wakes waiters and joins every connection thread.
 */
#include "link/scripted_receiver.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <vector>

namespace linktest {

ScriptedReceiver::ScriptedReceiver(int port) {
  std::string err;
  listener_ = platform::ListenTcp("127.0.0.1", port, &err);
  port_ = platform::LocalPort(listener_.Get());
  // Started last, after listener_ and port_ are set, since acceptLoop reads listener_.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

ScriptedReceiver::~ScriptedReceiver() {
  // Set first, so a connection accepted during shutdown is dropped and serving threads waiting on
  // cv_ leave.
  stopping_ = true;
  Refuse();
  {
    std::lock_guard lock(mu_);
    // Shutting down each connection makes its blocked ReceiveSome return, ending that serve loop;
    // done under mu_ because serve erases its descriptor from conFds_ as it exits.
    for (int fd : conFds_) platform::ShutdownConnection(fd);
  }
  cv_.notify_all();
  // Refuse has already joined the accept thread, so conThreads_ no longer grows while this loop
  // joins.
  for (auto& t : conThreads_) t.join();
}

void ScriptedReceiver::SetMode(Mode mode, std::string answer) {
  std::lock_guard lock(mu_);
  mode_ = mode;
  answer_ = std::move(answer);
}

void ScriptedReceiver::SetMessageSize(size_t size) {
  std::lock_guard lock(mu_);
  messageSize_ = size;
}

void ScriptedReceiver::SetReadRate(size_t bytesPerSecond) {
  std::lock_guard lock(mu_);
  readRate_ = bytesPerSecond;
}

void ScriptedReceiver::HoldAnswers() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void ScriptedReceiver::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

void ScriptedReceiver::ReleaseSecondPiece() {
  std::unique_lock lock(mu_);
  secondPieceReleased_ = true;
  cv_.notify_all();
  // Returns after 5 s even if the piece was never written; the caller is not told.
  cv_.wait_for(lock, std::chrono::seconds(5), [&] { return secondPieceWritten_; });
}

bool ScriptedReceiver::WaitForMessages(size_t count) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return messages_.size() >= count; });
}

bool ScriptedReceiver::WaitForAccepted(int count) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return accepted_.load() >= count; });
}

void ScriptedReceiver::Refuse() {
  // The accept task ends, then the listener closes: connections are refused
  // on every system (Windows keeps a listener that is only shut down
  // accepting into its queue).
  if (listener_) platform::ShutdownListener(listener_.Get());
  // Accept gives an empty descriptor only once the listener is shut down, so this join waits for
  // that; closing afterwards keeps the accept thread from using a closed descriptor.
  if (acceptThread_.joinable()) acceptThread_.join();
  (void)listener_.Close();
}

std::vector<std::string> ScriptedReceiver::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

void ScriptedReceiver::acceptLoop() {
  for (;;) {
    std::string err;
    platform::UniqueFd con = platform::Accept(listener_.Get(), &err);
    if (!con) break;  // shut down
    if (stopping_) break;
    std::lock_guard lock(mu_);
    ++accepted_;
    ++open_;
    cv_.notify_all();
    // Only the raw number is kept, for the destructor's shutdown; the UniqueFd itself moves into
    // the serving thread.
    conFds_.push_back(con.Get());
    conThreads_.emplace_back([this, c = std::move(con)]() mutable { serve(std::move(c)); });
  }
}

void ScriptedReceiver::serve(platform::UniqueFd con) {
  std::string pending;
  std::vector<char> buf(1 << 20);
  bool answeredTwoPieces = false;
  bool smallBuffer = false;
  for (;;) {
    std::string readErr;
    size_t rate;
    {
      std::lock_guard lock(mu_);
      rate = readRate_;
    }
    // A slow reader takes a tenth of its rate every tenth of a second.
    const size_t want = rate > 0 ? std::min(buf.size(), std::max<size_t>(rate / 10, 1)) : buf.size();
    if (rate > 0 && !smallBuffer) {
      // The system's buffer would otherwise take in much of a message at
      // once, whatever the rate.
      smallBuffer = platform::SetReceiveBufferSize(con.Get(), 256 * 1024);
    }
    long n = platform::ReceiveSome(con.Get(), std::span<char>(buf.data(), want), &readErr);
    if (n <= 0) break;
    if (rate > 0) {
      // The rest of this tenth of a second's share, then the pause.
      for (long more; static_cast<size_t>(n) < want; n += more) {
        more = platform::ReceiveSome(con.Get(), std::span<char>(buf.data() + n, want - size_t(n)), &readErr);
        if (more <= 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    pending.append(buf.data(), static_cast<size_t>(n));
    for (;;) {
      size_t size;
      {
        std::lock_guard lock(mu_);
        // With no message size set, everything buffered counts as one message.
        size = messageSize_ == 0 ? pending.size() : messageSize_;
      }
      // A partial unit stays in pending until later reads complete it.
      if (pending.empty() || pending.size() < size) break;
      std::string message = pending.substr(0, size);
      pending.erase(0, size);
      Mode mode;
      std::string answer;
      {
        std::unique_lock lock(mu_);
        // Recorded and waiters woken before the hold, so WaitForMessages sees held messages; mode
        // and answer are read after it, so a SetMode during the hold applies.
        messages_.push_back(message);
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_ || stopping_; });
        if (stopping_) goto done;
        mode = mode_;
        answer = answer_;
      }
      std::string err;
      switch (mode) {
        case Mode::kAnswer:
          (void)platform::WriteAll(con.Get(), answer, &err);
          break;
        case Mode::kEcho:
          (void)platform::WriteAll(con.Get(), message, &err);
          break;
        case Mode::kTagged:
          (void)platform::WriteAll(con.Get(), message.substr(0, 1) + answer, &err);
          break;
        case Mode::kSilent:
          break;
        case Mode::kCloseWithoutAnswer:
          goto done;
        case Mode::kTwoPieces: {
          // answeredTwoPieces is per connection: only its first message gets the split answer,
          // later ones none.
          if (answeredTwoPieces) break;
          answeredTwoPieces = true;
          // For "ACK", half is 1: "A" goes now and "CK" after ReleaseSecondPiece.
          size_t half = answer.size() / 2;
          (void)platform::WriteAll(con.Get(), std::string_view(answer).substr(0, half), &err);
          bool released;
          {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return secondPieceReleased_ || stopping_; });
            // On shutdown the second piece is skipped.
            released = !stopping_;
          }
          if (released) {
            (void)platform::WriteAll(con.Get(), std::string_view(answer).substr(half), &err);
            std::lock_guard lock(mu_);
            secondPieceWritten_ = true;
            cv_.notify_all();
          }
          break;
        }
      }
    }
  }
done:
  {
    std::lock_guard lock(mu_);
    // Removed while con still holds the descriptor, so the destructor never shuts down a number
    // that may already be reused.
    std::erase(conFds_, con.Get());
  }
  --open_;
}

int UnusedPort() {
  std::string err;
  // Binding port 0 lets the system choose the port; the header describes it as released
  // afterwards.
  platform::UniqueFd l = platform::ListenTcp("127.0.0.1", 0, &err);
  return platform::LocalPort(l.Get());
}

}  // namespace linktest
