/*
 * Reads, writes and replays fault scripts. ParseAnswerScript strips comments and splits the text
 * on commas and line ends, then passes each non-blank part to ParseStep. ParseStep reads an
 * optional delay, an answer word through ParseAnswerMode, and an optional count. ShorthandScript
 * builds the same step list without text, and ToText writes a list back in the parser's grammar.
 * ScriptCursor hands out one answer per message, staying on the last step once the earlier counts
 * are used.
 */
#include "sim/answer_script.h"

#include <fmt/format.h>

#include <algorithm>

namespace sim {
namespace {

// Line ends are not blank here because ParseAnswerScript splits on them before any part reaches
// Words.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The returned views point into `text`, and runs of blanks collapse: "  delay   5 ack" gives
// {"delay", "5", "ack"}.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// A decimal number from `min` to `max`, digits only (no sign, no spaces).
bool ParseNumber(std::string_view text, int64_t min, int64_t max, int64_t* out) {
  // Eighteen digits keep v below 10^18, well under the int64 limit of about 9.22e18, so the loop
  // cannot overflow before the range check. Leading zeros count toward the eighteen ("0005" is
  // read as 5).
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

bool ParseStep(std::string_view text, ScriptStep* step, std::string* why) {
  std::vector<std::string_view> words = Words(text);
  size_t w = 0;
  // "delay" is recognised only as the first word, and a number must follow it. For example, "delay
  // ack" fails with the delay message because "ack" is not digits.
  if (w < words.size() && words[w] == "delay") {
    if (++w >= words.size() || !ParseNumber(words[w], 0, kMaxDelayMs, &step->delayMs)) {
      *why = fmt::format("\"delay\" wants milliseconds from 0 to {}", kMaxDelayMs);
      return false;
    }
    ++w;
  }
  if (w >= words.size()) {
    *why = "no answer (ack, nak, duh, silent or close)";
    return false;
  }
  if (!ParseAnswerMode(words[w], &step->answer)) {
    *why = fmt::format("unknown answer \"{}\" (ack, nak, duh, silent or close)", words[w]);
    return false;
  }
  ++w;
  // The count is optional and otherwise stays at ScriptStep's default of 1; a count of 0 is
  // refused because the minimum is 1.
  if (w < words.size()) {
    if (!ParseNumber(words[w], 1, kMaxStepCount, &step->count)) {
      *why = fmt::format("the count \"{}\" is not a number from 1 to {}", words[w], kMaxStepCount);
      return false;
    }
    ++w;
  }
  // For example, "ack 2 3" stops here with the message: unexpected "3".
  if (w < words.size()) {
    *why = fmt::format("unexpected \"{}\" after the count", words[w]);
    return false;
  }
  return true;
}

}  // namespace

bool ParseAnswerMode(std::string_view text, AnswerMode* mode) {
  // Matching is exact and case-sensitive ("ACK" fails), and *mode is left unchanged on failure.
  if (text == "ack") *mode = AnswerMode::kAck;
  else if (text == "nak") *mode = AnswerMode::kNak;
  else if (text == "duh") *mode = AnswerMode::kDuh;
  else if (text == "silent") *mode = AnswerMode::kSilent;
  else if (text == "close") *mode = AnswerMode::kClose;
  else return false;
  return true;
}

std::string_view ToText(AnswerMode mode) {
  switch (mode) {
    case AnswerMode::kAck: return "ack";
    case AnswerMode::kNak: return "nak";
    case AnswerMode::kDuh: return "duh";
    case AnswerMode::kSilent: return "silent";
    case AnswerMode::kClose: return "close";
  }
  // Reached only for a value outside the enumerators, such as a cast integer.
  return "?";
}

bool ParseAnswerScript(std::string_view text, AnswerScript* script, std::string* error) {
  // Comments go first: a comment runs to the end of its line, over any commas in it.
  std::string bare;
  bare.reserve(text.size());
  // For example, "ack # a, b\nnak" becomes "ack \nnak": the comma inside the comment no longer
  // splits, and the line end is kept as a separator.
  bool inComment = false;
  for (char c : text) {
    if (c == '\n') inComment = false;
    else if (c == '#') inComment = true;
    if (!inComment) bare.push_back(c);
  }
  AnswerScript steps;
  size_t number = 0;  // the step's place in the text, blank ones included
  // Each pass consumes one separator. The part after the last separator, even an empty one left by
  // a trailing comma, is still visited and then skipped as blank.
  for (size_t pos = 0; pos <= bare.size();) {
    size_t end = bare.find_first_of(",\n", pos);
    if (end == std::string::npos) end = bare.size();
    const std::string_view part = std::string_view(bare).substr(pos, end - pos);
    pos = end + 1;
    // Blank parts are counted too, so in "ack,,nak x" the error names step 3.
    ++number;
    if (Words(part).empty()) continue;
    // The limit is checked before parsing, so the error appears on the first non-blank step past
    // kMaxScriptSteps.
    if (steps.size() == kMaxScriptSteps) {
      *error = fmt::format("more than {} steps", kMaxScriptSteps);
      return false;
    }
    ScriptStep step;
    std::string why;
    if (!ParseStep(part, &step, &why)) {
      // At most 40 characters of the step are echoed, with leading spaces and tabs removed.
      std::string shown(part.substr(0, 40));
      shown.erase(0, shown.find_first_not_of(" \t"));
      *error = fmt::format("step {} (\"{}\"): {}", number, shown, why);
      return false;
    }
    steps.push_back(step);
  }
  if (steps.empty()) {
    *error = "the script has no step";
    return false;
  }
  *script = std::move(steps);
  return true;
}

AnswerScript ShorthandScript(AnswerMode answer, int64_t answerAfter) {
  AnswerScript script;
  // Steps count up to kMaxStepCount each; a longer run of acks takes several.
  while (answerAfter > 0) {
    // For example, answerAfter 2500000000 gives ack 1000000000, ack 1000000000, ack 500000000 and
    // then the answer once. Zero or a negative value gives just the answer.
    const int64_t n = std::min(answerAfter, kMaxStepCount);
    script.push_back({AnswerMode::kAck, n, 0});
    answerAfter -= n;
  }
  script.push_back({answer, 1, 0});
  return script;
}

std::string ToText(const AnswerScript& script) {
  std::string out;
  for (const ScriptStep& s : script) {
    if (!out.empty()) out += ", ";
    // Defaults are left out: a step {ack, count 1, delay 1500} prints as "delay 1500 ack".
    if (s.delayMs > 0) out += fmt::format("delay {} ", s.delayMs);
    out += ToText(s.answer);
    if (s.count != 1) out += fmt::format(" {}", s.count);
  }
  return out;
}

bool ScriptUses(const AnswerScript& script, AnswerMode mode) {
  return std::any_of(script.begin(), script.end(), [mode](const ScriptStep& s) { return s.answer == mode; });
}

ScriptCursor::ScriptCursor(AnswerScript script) : script_(std::move(script)) {
  // An empty script gets one default step (ack, count 1, no delay), so script_[step_] is always
  // valid.
  if (script_.empty()) script_.push_back({});
}

ScriptCursor::Turn ScriptCursor::Next() {
  // The cursor moves on only when the current step's count is used up and a later step exists. For
  // {ack 2, nak 1}, calls 1 and 2 give ack (step 1), and call 3 moves to nak (step 2).
  if (usedInStep_ >= script_[step_].count && step_ + 1 < script_.size()) {
    ++step_;
    usedInStep_ = 0;
  }
  // The last step's count stops short of overflowing however long it repeats.
  if (usedInStep_ < script_[step_].count) ++usedInStep_;
  const ScriptStep& s = script_[step_];
  // step_ is zero-based; the reported step adds one.
  return {s.answer, s.delayMs, step_ + 1};
}

}  // namespace sim
