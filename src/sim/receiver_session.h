#pragma once
// One byte stream a receiver serves (a TCP connection or a serial line),
// without a thread of its own: its driver hands it the bytes that arrive,
// lets it run when something is due, and writes what it wants written. It
// cuts the stream into pieces, has its host decide each message's answer,
// holds an answer the script delays (and the messages behind it) until its
// time, and gathers bytes that frame as no message into unreadable reports,
// made once the line has been quiet for a second, when many have gathered,
// and when the stream ends. A message begun and left unfinished over a quiet
// second is given up as unreadable too.
//
// Time comes from the host's clock: wall time for receive times, monotonic
// time for delays and quiet seconds, so that tests move it by hand.
//
// Thread safety: a session is used by one thread at a time; its host's
// methods are called from that thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "sim/answer_script.h"
#include "sim/receiver_protocol.h"
#include "sim/splitter.h"
#include "sim/unreadable_bytes.h"

namespace common {
class Clock;
}

namespace sim {

// What the host decided about one message.
struct Decision {
  std::unique_ptr<Received> message;  // what the protocol read; it makes the answer's bytes
  AnswerMode mode = AnswerMode::kAck;
  int64_t delayMs = 0;  // wait this long before answering
};

// What a session needs from the receiver that owns it.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // Checks, counts and reports one piece (a message, or the head of an
  // oversized one) that arrived from `peer` at `arrivedMs` (wall clock), and
  // decides its answer.
  virtual Decision Decide(const std::string& peer, const Piece& piece, int64_t arrivedMs) = 0;
  // Counts and reports bytes from `peer` that frame as no message.
  virtual void ReportUnreadable(const std::string& peer, const UnreadableBytes::Report& report) = 0;
  virtual common::Clock& SessionClock() = 0;
};

class ReceiverSession {
 public:
  // Answer bytes beyond this many not yet written stop the reading: a peer
  // that does not read its answers is not read either.
  static constexpr size_t kMaxOutput = 256 * 1024;

  // `host` must outlive the session.
  ReceiverSession(SessionHost& host, std::unique_ptr<Splitter> splitter, std::string peer);
  ReceiverSession(const ReceiverSession&) = delete;
  ReceiverSession& operator=(const ReceiverSession&) = delete;

  // True while the session takes more bytes: no answer waits for its delay,
  // no message waits behind one, the output is small and no close is due.
  // While false, the driver leaves the stream unread.
  [[nodiscard]] bool WantsInput() const;
  // Bytes that arrived now; then runs what they made due.
  void Feed(std::string_view bytes);
  // Does what is due now: answers whose delay ran out and the messages behind
  // them, a report of unreadable bytes after a quiet second.
  void Run();
  // The monotonic time (ms) at which Run next has something to do; INT64_MAX
  // when nothing waits for a time.
  [[nodiscard]] int64_t NextDueMs() const;
  // The answer bytes still to write; the driver erases what it wrote.
  std::string& Output() { return output_; }
  // True once a script step closed the stream: the driver writes what
  // Output holds (answers to earlier messages), then closes.
  [[nodiscard]] bool Closing() const { return closing_; }
  // The stream ended (the peer closed, the line failed, the receiver stops):
  // reports what was gathered or held. Answers still waiting are dropped.
  void End();

  const std::string& Peer() const { return peer_; }

 private:
  struct Waiting {
    Piece piece;
    int64_t arrivedMs;  // wall clock
  };
  // Decides queued messages until one is delayed, a close comes or none is left.
  void HandleQueue(int64_t nowMono);
  // After a pause in the reading the quiet second starts afresh: bytes may
  // have waited unread meanwhile.
  void NotePause(int64_t nowMono);
  // Writes the answer of `d` into Output (or marks the close).
  void Answer(const Decision& d);
  void Report();

  SessionHost& host_;
  common::Clock& clock_;
  const std::unique_ptr<Splitter> splitter_;
  const std::string peer_;

  std::deque<Waiting> queue_;      // messages not yet decided, in arrival order
  Decision delayed_;               // the decided message whose answer waits (message set)
  int64_t delayedUntilMono_ = 0;   // ...until then
  UnreadableBytes unreadable_;
  int64_t lastBytesMono_ = 0;      // when bytes last arrived
  int64_t heldSinceMs_ = 0;        // wall time of the bytes that began what the splitter holds
  std::string output_;
  bool closing_ = false;
  bool paused_ = false;            // the reading was paused since the last bytes
};

}  // namespace sim
