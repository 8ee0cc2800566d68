#pragma once
// Fault scripts: how a receiver answers, message after message. A script is a
// list of steps, each an answer given to a number of messages, optionally
// after a delay; the last step goes on for every message after that. The text
// form is "ack 2, nak 3, silent 1, close, delay 1500 ack".
//
// Thread safety: pure functions; a ScriptCursor belongs to one thread (or to
// its owner's lock).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class AnswerMode { kAck, kNak, kDuh, kSilent, kClose };

// Parses "ack", "nak", "duh", "silent", "close".
bool ParseAnswerMode(std::string_view text, AnswerMode* mode);
std::string_view ToText(AnswerMode mode);

struct ScriptStep {
  AnswerMode answer = AnswerMode::kAck;
  int64_t count = 1;    // messages this step answers, 1 .. kMaxStepCount
  int64_t delayMs = 0;  // wait before each of its answers, 0 .. kMaxDelayMs
};
using AnswerScript = std::vector<ScriptStep>;

inline constexpr int64_t kMaxStepCount = 1000000000;
inline constexpr int64_t kMaxDelayMs = 3600 * 1000;
inline constexpr size_t kMaxScriptSteps = 10000;

// Parses a script. Steps are separated by commas or line ends; "#" starts a
// comment that runs to the end of its line; blank steps are skipped. Each
// step is `[delay MS] ANSWER [COUNT]`: ANSWER one of ack, nak, duh, silent,
// close; MS and COUNT decimal within the limits above. Returns false with
// `error` naming the step and what is wrong, for an unknown word, a missing
// or out-of-range number, extra words, more than kMaxScriptSteps steps or a
// script without any step.
[[nodiscard]] bool ParseAnswerScript(std::string_view text, AnswerScript* script, std::string* error);

// The script of the shorthand "answer the first `answerAfter` messages with
// ack, then every one with `answer`".
AnswerScript ShorthandScript(AnswerMode answer, int64_t answerAfter);

// The text form of `script`, as ParseAnswerScript reads it back.
std::string ToText(const AnswerScript& script);

// True when some step of `script` answers `mode`.
bool ScriptUses(const AnswerScript& script, AnswerMode mode);

// Walks a script message by message.
class ScriptCursor {
 public:
  struct Turn {
    AnswerMode answer;
    int64_t delayMs;
    size_t step;  // 1 for the script's first step
  };
  // REQUIRES: `script` is not empty.
  explicit ScriptCursor(AnswerScript script);
  // The answer for the next message; once the last step's count is used up,
  // the last step again and again.
  Turn Next();

 private:
  AnswerScript script_;
  size_t step_ = 0;
  int64_t usedInStep_ = 0;
};

}  // namespace sim
