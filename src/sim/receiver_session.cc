/*
 * Serves one byte stream without a thread: Feed cuts arriving bytes, queues each message with its
 * wall arrival time and gathers stray bytes. Run answers a delayed message once due, then has the
 * host decide queued messages until one is delayed or a close comes, appending answers to output_
 * for the driver to write. After a quiet second, a half-ended message is flushed as unreadable.
 */
#include "sim/receiver_session.h"

#include <limits>
#include <utility>
#include <vector>

#include "common/clock.h"

namespace sim {

ReceiverSession::ReceiverSession(SessionHost& host, std::unique_ptr<Splitter> splitter, std::string peer)
    : host_(host),
      clock_(host.SessionClock()),
      splitter_(std::move(splitter)),
      peer_(std::move(peer)),
      lastBytesMono_(clock_.NowMonotonicMs()) {}

bool ReceiverSession::WantsInput() const {
  return !closing_ && !delayed_.message && queue_.empty() && output_.size() < kMaxOutput;
}

void ReceiverSession::Feed(std::string_view bytes) {
  const int64_t nowMs = clock_.NowUnixMs();
  lastBytesMono_ = clock_.NowMonotonicMs();
  paused_ = false;
  // Held before cutting tells whether the splitter still holds the same unfinished message
  // afterwards.
  const size_t heldBefore = splitter_->Held();
  std::vector<Piece> pieces;
  splitter_->Cut(bytes, &pieces);
  bool ended = false;  // a message ended in these bytes
  for (Piece& p : pieces) {
    if (p.kind == Piece::Kind::kStray) {
      unreadable_.Add(p.bytes, nowMs);
    } else {
      queue_.push_back({std::move(p), nowMs});
      ended = true;
    }
  }
  // What the splitter holds now began in these bytes, unless it is the
  // message it held before.
  if (ended || heldBefore == 0) heldSinceMs_ = nowMs;
  if (unreadable_.Full()) Report();
  Run();
}

void ReceiverSession::Run() {
  const int64_t nowMono = clock_.NowMonotonicMs();
  // The delayed answer goes out before the queue is touched, so answers keep arrival order.
  if (delayed_.message && nowMono >= delayedUntilMono_) {
    Decision d = std::move(delayed_);
    delayed_ = Decision();
    Answer(d);
  }
  HandleQueue(nowMono);
  NotePause(nowMono);
  // Quiet only counts while reading runs; NotePause restarted the second after any pause.
  if (WantsInput() && nowMono - lastBytesMono_ >= UnreadableBytes::kQuietMs) {
    // A quiet line: a message begun and not ended is given up.
    const std::string held = splitter_->Flush();
    unreadable_.Add(held, heldSinceMs_);
    if (!unreadable_.Empty()) Report();
  }
}

void ReceiverSession::NotePause(int64_t nowMono) {
  if (!WantsInput()) {
    paused_ = true;
  } else if (paused_) {
    paused_ = false;
    lastBytesMono_ = nowMono;
  }
}

int64_t ReceiverSession::NextDueMs() const {
  // A waiting answer is the earliest due thing, since no bytes are read meanwhile.
  if (delayed_.message) return delayedUntilMono_;
  if (WantsInput() && (splitter_->Held() > 0 || !unreadable_.Empty())) {
    return lastBytesMono_ + UnreadableBytes::kQuietMs;
  }
  return std::numeric_limits<int64_t>::max();
}

void ReceiverSession::HandleQueue(int64_t nowMono) {
  while (!queue_.empty() && !delayed_.message && !closing_) {
    Waiting w = std::move(queue_.front());
    queue_.pop_front();
    Decision d = host_.Decide(peer_, w.piece, w.arrivedMs);
    if (d.delayMs > 0) {
      // Example: now 1000 ms, delayMs 250 gives due 1250; messages behind it stay queued until
      // then.
      delayedUntilMono_ = nowMono + d.delayMs;
      delayed_ = std::move(d);
      return;
    }
    Answer(d);
  }
}

void ReceiverSession::Answer(const Decision& d) {
  switch (d.mode) {
    case AnswerMode::kClose:
      closing_ = true;
      // Messages after a close are never decided or counted.
      queue_.clear();
      return;
    case AnswerMode::kSilent:
      return;
    default:
      // An answer that carries a time (the DC-09 NAK) carries the time it is made.
      output_ += d.message->Answer(d.mode, clock_.NowUnix());
  }
}

void ReceiverSession::End() {
  unreadable_.Add(splitter_->Flush(), heldSinceMs_);
  if (!unreadable_.Empty()) Report();
  queue_.clear();
  delayed_ = Decision();
}

void ReceiverSession::Report() { host_.ReportUnreadable(peer_, unreadable_.Take()); }

}  // namespace sim
