#pragma once
// The send engine of every plugin: sends one message until the CMS
// acknowledges it, the event is judged (filtered, unbuildable), the attempt
// budget is spent or the sender stops; and the heartbeat exchange of up to
// three attempts. The loops of the three plugins (alarms, media, heartbeats)
// differ only in data: how each link result code is answered (a Reactions
// table), how attempts are bounded (Budget), which lines they log (Voice), and
// the few steps they take themselves (SendRun hooks: stop check, filter,
// message build, link, acknowledgement test, abnormal counter, waiting).
//
// Thread safety: RunSendLoop and RunHeartbeatExchange keep no state of their
// own; they are as thread-safe as the hooks they are given (one SendRun per
// run, used by the calling thread only).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/applog.h"
#include "link/link_result.h"
#include "link/message_id.h"
#include "plugin/notices.h"

namespace plugin {

// How a send run's attempts are bounded.
enum class Budget {
  kUnlimited,  // until acknowledged, judged or stopped
  kPerLink,    // `limit` counted attempts over the primary, and as many over
               // the secondary when both links are configured
  kCounted,    // one counter over whatever link: limit + 1 counted attempts
};

// What a pass does after its exchange, before the next pass.
enum class Pause {
  kResponseTimeout,  // the response time-out, in one-second steps
  kShort,            // 200 milliseconds
};

// The answer to one link result code (other than an acknowledged answer and
// code 1, which always end the run).
struct Reaction {
  bool abnormal = false;  // adds one to the abnormal-answer counter
  Pause pause = Pause::kResponseTimeout;
  bool counted = false;   // uses up one attempt of the budget
  bool failLines = true;  // the Voice's failBefore/failAfter around the pause
};

// Reactions by link result code; `others` answers every code not listed.
struct Reactions {
  Reaction noAck;     // code 0, answer without acknowledgement
  Reaction noAnswer;  // code 9
  Reaction broken;    // codes 3, 5, 6: the link failed under the message
  Reaction others;    // 2, 4 and anything else: the link could not be used
  // Code 2 (no connection), when it is answered differently from `others`.
  std::optional<Reaction> notConnected;
};

// One log line: its category and format ("{}" takes the link result code, or
// the primary and secondary counts of an exhausted budget). An empty text
// writes nothing.
struct Line {
  applog::Category category = applog::Category::kError;
  std::string_view text;
};

// The lines of a send run.
struct Voice {
  Line stopped;      // the sender stopped (at a pass or during a wait)
  Line linkStopped;  // code 1
  Line noAckBefore;  // before the pause after an answer without acknowledgement
  Line noAckAfter;   // after it
  Line failBefore;   // before the pause after a failed or unusable exchange
  Line failAfter;    // after it ("{}" = the code)
  Line exhausted;    // the budget is spent ("{}" = primary count, secondary count)
};

// How one run goes.
struct SendPlan {
  Budget budget = Budget::kUnlimited;
  int64_t limit = 0;         // attempts per link (kPerLink) or retransmissions (kCounted)
  bool mainAndBack = false;  // kPerLink: the secondary has a budget too
  int64_t timeoutSeconds = 0;
  size_t bufferSize = 128;   // the fresh receive buffer of every exchange (at most kMaxBuffer)
  // Before sending, a pass asks whether a link is usable; when not, it waits
  // one second and starts again without counting.
  bool waitForLink = false;
  Reactions reactions;
  Voice voice;
};

inline constexpr size_t kMaxBuffer = 256;

// Outcome of a send run. The numbers appear in log lines; never renumber.
enum class SendResult : int {
  kAcked = 0,        // the CMS acknowledged the message
  kFiltered = 2,     // the event is not (or no longer) to be forwarded
  kInvalidData = 3,  // no message can be built from the event
  kMaxRetry = 5,     // the attempt budget is spent
  kStopped = 7,      // the sender or the link stopped
  kRefused = 8,      // the message builder refused for a reason of its own
};

// The outcome of one exchange, with the link it went over (1 primary, 2
// secondary; 0 for links that are not a pair).
struct LinkExchange {
  cmslink::LinkResult code = cmslink::LinkResult::kNotConnected;
  size_t bytes = 0;
  int linkType = 0;
};

// The steps a plugin takes itself. Every pass asks Stopped, then Filtered,
// then Build, in that order and nothing else between them: a run may build
// from what its filter read in the same pass.
class SendRun {
 public:
  enum class Built { kBuilt, kInvalid, kRefused };
  virtual ~SendRun() = default;
  // True when the run must end now (plugin or worker stopping).
  [[nodiscard]] virtual bool Stopped() = 0;
  [[nodiscard]] virtual bool Filtered() = 0;
  // Builds this pass's message and the code its notices carry.
  [[nodiscard]] virtual Built Build(std::string* message, std::string* code) = 0;
  // The message of every pass when the run holds it itself (built once and
  // sent again without a copy, as a large media packet is); null: the one
  // Build wrote.
  [[nodiscard]] virtual const std::string* HeldMessage() { return nullptr; }
  // Used only with SendPlan::waitForLink.
  [[nodiscard]] virtual bool LinkReady() { return true; }
  // One write and one read into `buffer` (fresh, zero-filled). Every
  // exchange of one run carries the run's `id`: an answer to any copy of its
  // message answers the run (link/message_id.h).
  [[nodiscard]] virtual LinkExchange Exchange(std::string_view message, std::span<char> buffer,
                                              int64_t timeoutSeconds, cmslink::MessageId id) = 0;
  // A "sending" (code, message) or "reply" ("-", answer) notice.
  virtual void Notice(NoticeStatus status, std::string_view code, std::string_view content) = 0;
  // The acknowledgement test over the whole buffer.
  [[nodiscard]] virtual bool IsAck(std::span<const char> buffer) = 0;
  virtual void AddAbnormal() = 0;
  // Waits `duration` in steps of at most one second, each after a stop
  // check; false as soon as the sender stops.
  [[nodiscard]] virtual bool Wait(std::chrono::milliseconds duration) = 0;
};

// Sends until acknowledged, judged, out of budget or stopped.
[[nodiscard]] SendResult RunSendLoop(const SendPlan& plan, SendRun& run);

// The answer text of a reply notice: the bytes read when 1 to the buffer's
// size arrived, else empty.
[[nodiscard]] std::string_view AnswerText(std::span<const char> buffer, size_t bytes);

// The heartbeat exchange: up to `attempts` sends of `message`. An
// acknowledged answer ends it; an answer without acknowledgement and code 9
// go on at once; code 1 ends it (voice.linkStopped); any other code waits the
// response time-out and logs voice.failAfter. The caller logs the spent
// attempts and starts its recovery.
struct HeartbeatPlan {
  int attempts = 3;
  int64_t timeoutSeconds = 0;
  size_t bufferSize = 128;
  Voice voice;       // stopped, linkStopped, failAfter
  Line waitStopped;  // the sender stopped during a wait
};
struct HeartbeatResult {
  bool answered = false;
  cmslink::LinkResult lastCode = cmslink::LinkResult::kNotConnected;
  bool stopped = false;  // ended by the sender stopping or code 1
};
// Uses only the run's Stopped, Exchange, IsAck and Wait.
[[nodiscard]] HeartbeatResult RunHeartbeatExchange(const HeartbeatPlan& plan, std::string_view message,
                                                   SendRun& run);

// Writes `line` with `args` (nothing for an empty line).
template <typename... Args>
void Say(const Line& line, Args&&... args) {
  if (line.text.empty() || !applog::Enabled(line.category)) return;
  applog::Write(line.category, fmt::format(fmt::runtime(line.text), std::forward<Args>(args)...));
}

}  // namespace plugin
