/*
 * Runs one message or heartbeat through the SendRun hooks a plugin supplies. Each pass of a send
 * run checks for a stop, filters, builds, optionally waits for a link, exchanges and tests for an
 * acknowledgement. Any other result picks a Reaction from the plan that decides counting, the
 * abnormal counter, log lines and the pause before the next pass. Attempts holds the run's only
 * counters, and every exchange of one run carries the same message id.
 */
#include "plugin/send_loop.h"

#include "common/clock.h"

namespace plugin {
namespace {

using cmslink::LinkResult;
using std::chrono::milliseconds;

constexpr milliseconds kShortPause{200};
constexpr milliseconds kLinkPoll{1000};

// kShort is always 200 ms; otherwise the pause is the response time-out, and a zero or negative
// time-out gives no pause, so the next pass starts at once.
milliseconds PauseOf(Pause pause, int64_t timeoutSeconds) {
  if (pause == Pause::kShort) return kShortPause;
  // Settings may hold any 64-bit number: the conversion saturates.
  return timeoutSeconds > 0 ? common::SaturatingSeconds(timeoutSeconds) : milliseconds::zero();
}

// kNotConnected falls back to `others` when the plan sets no notConnected reaction.
const Reaction& ReactionFor(const Reactions& reactions, LinkResult code) {
  switch (code) {
    case LinkResult::kNoAnswer: return reactions.noAnswer;
    case LinkResult::kNotOpened:
    case LinkResult::kWriteFailed:
    case LinkResult::kPartialRead: return reactions.broken;
    case LinkResult::kNotConnected:
      return reactions.notConnected ? *reactions.notConnected : reactions.others;
    default: return reactions.others;
  }
}

// Counted attempts of a run and whether another pass may start.
class Attempts {
 public:
  explicit Attempts(const SendPlan& plan) : plan_(plan) {}
  // kPerLink with limit 2 and both links passes while either count is below 2; kCounted with limit
  // 2 passes at counts 0, 1 and 2, so three counted attempts.
  [[nodiscard]] bool MayPass() const {
    switch (plan_.budget) {
      case Budget::kUnlimited: return true;
      case Budget::kPerLink:
        return main_ < plan_.limit || (plan_.mainAndBack && back_ < plan_.limit);
      case Budget::kCounted: return main_ <= plan_.limit;
    }
    return false;
  }
  // Under kPerLink any link type other than 1 (secondary, or 0) counts against back_; every other
  // budget counts only main_.
  void Count(int linkType) {
    if (plan_.budget == Budget::kPerLink && linkType != 1) {
      ++back_;
    } else {
      ++main_;
    }
  }
  int64_t main() const { return main_; }
  int64_t back() const { return back_; }

 private:
  // Held by reference, so the plan must outlive this object, as it does inside RunSendLoop.
  const SendPlan& plan_;
  int64_t main_ = 0;
  int64_t back_ = 0;
};

}  // namespace

std::string_view AnswerText(std::span<const char> buffer, size_t bytes) {
  // Zero bytes, or a count beyond the buffer such as 300 into 128, gives empty text rather than
  // reading past the span.
  if (bytes < 1 || bytes > buffer.size()) return {};
  return {buffer.data(), bytes};
}

SendResult RunSendLoop(const SendPlan& plan, SendRun& run) {
  // The buffer is carved from a fixed kMaxBuffer array, so a larger bufferSize is cut down to 256.
  const size_t size = plan.bufferSize < kMaxBuffer ? plan.bufferSize : kMaxBuffer;
  Attempts attempts(plan);
  auto stopped = [&] {
    Say(plan.voice.stopped);
    return SendResult::kStopped;
  };
  std::string message;
  std::string code;
  // Taken once per run, so an answer to an earlier copy of the message still answers this run.
  const cmslink::MessageId id = cmslink::NewMessageId();
  while (attempts.MayPass()) {
    if (run.Stopped()) return stopped();
    if (run.Filtered()) return SendResult::kFiltered;
    message.clear();
    code.clear();
    switch (run.Build(&message, &code)) {
      case SendRun::Built::kBuilt: break;
      case SendRun::Built::kInvalid: return SendResult::kInvalidData;
      case SendRun::Built::kRefused: return SendResult::kRefused;
    }
    if (plan.waitForLink && !run.LinkReady()) {
      // The message just built is dropped; the next pass builds a new one.
      if (!run.Wait(kLinkPoll)) return stopped();
      continue;
    }
    const std::string* held = run.HeldMessage();
    const std::string_view toSend = held != nullptr ? std::string_view(*held) : message;
    run.Notice(NoticeStatus::kSending, code, toSend);

    // A fresh zero-filled buffer per pass keeps an earlier answer's bytes out of IsAck, which
    // reads the whole buffer.
    std::array<char, kMaxBuffer> storage{};
    const std::span<char> buffer(storage.data(), size);
    const LinkExchange ex = run.Exchange(toSend, buffer, plan.timeoutSeconds, id);
    if (ex.code == LinkResult::kStopped) {
      Say(plan.voice.linkStopped);
      return SendResult::kStopped;
    }
    const Reaction* reaction = nullptr;
    if (ex.code == LinkResult::kAnswer) {
      run.Notice(NoticeStatus::kReply, "-", AnswerText(buffer, ex.bytes));
      if (run.IsAck(buffer)) return SendResult::kAcked;
      reaction = &plan.reactions.noAck;
    } else {
      reaction = &ReactionFor(plan.reactions, ex.code);
    }
    // The attempt is counted before the pause, so a stop during the wait still leaves the count
    // spent.
    if (reaction->counted) attempts.Count(ex.linkType);
    if (reaction->abnormal) run.AddAbnormal();
    const bool noAck = ex.code == LinkResult::kAnswer;
    if (reaction->failLines) Say(noAck ? plan.voice.noAckBefore : plan.voice.failBefore);
    if (!run.Wait(PauseOf(reaction->pause, plan.timeoutSeconds))) return stopped();
    if (reaction->failLines) {
      if (noAck) {
        Say(plan.voice.noAckAfter);
      } else {
        Say(plan.voice.failAfter, static_cast<int>(ex.code));
      }
    }
  }
  // Under kCounted back() stays 0, because Count adds only to main_.
  Say(plan.voice.exhausted, attempts.main(), attempts.back());
  return SendResult::kMaxRetry;
}

HeartbeatResult RunHeartbeatExchange(const HeartbeatPlan& plan, std::string_view message,
                                     SendRun& run) {
  const size_t size = plan.bufferSize < kMaxBuffer ? plan.bufferSize : kMaxBuffer;
  HeartbeatResult result;
  const cmslink::MessageId id = cmslink::NewMessageId();
  // An answer without acknowledgement and code 9 retry at once with no pause or log line; other
  // codes wait the time-out first.
  for (int attempt = 0; attempt < plan.attempts; ++attempt) {
    if (run.Stopped()) {
      Say(plan.voice.stopped);
      result.stopped = true;
      return result;
    }
    std::array<char, kMaxBuffer> storage{};
    const std::span<char> buffer(storage.data(), size);
    const LinkExchange ex = run.Exchange(message, buffer, plan.timeoutSeconds, id);
    result.lastCode = ex.code;
    if (ex.code == LinkResult::kAnswer) {
      if (run.IsAck(buffer)) {
        result.answered = true;
        return result;
      }
      continue;
    }
    if (ex.code == LinkResult::kNoAnswer) continue;
    if (ex.code == LinkResult::kStopped) {
      Say(plan.voice.linkStopped);
      result.stopped = true;
      return result;
    }
    if (!run.Wait(PauseOf(Pause::kResponseTimeout, plan.timeoutSeconds))) {
      Say(plan.waitStopped);
      result.stopped = true;
      return result;
    }
    Say(plan.voice.failAfter, static_cast<int>(ex.code));
  }
  // All attempts spent: answered stays false and lastCode holds the last exchange's code for the
  // caller's recovery.
  return result;
}

}  // namespace plugin
