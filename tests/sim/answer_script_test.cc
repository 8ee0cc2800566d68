// Fault scripts: the text form, the refusals of bad scripts, and the answers
// message after message.
#include "sim/answer_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim {
namespace {

// The answers (with delays) for the first `n` messages, as "ack", "1500 nak", ...
std::vector<std::string> Answers(const AnswerScript& script, int n) {
  // Each Next yields the answer for one message, so calling it n times walks the script, with the
  // last step repeating.
  ScriptCursor cursor(script);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    const ScriptCursor::Turn t = cursor.Next();
    // A zero delay adds no prefix, so "delay 0 nak" shows as plain "nak" and "delay 1500 ack" as
    // "1500 ack".
    out.push_back((t.delayMs > 0 ? std::to_string(t.delayMs) + " " : "") + std::string(ToText(t.answer)));
  }
  return out;
}

// Normalising drops a count of 1 and a zero delay, and reparsing the normalised text must give the
// same text back.
TEST(AnswerScript, ReadsStepsAndFollowsThemTheLastOneRepeating) {
  struct Case {
    const char* name;
    const char* text;
    const char* normalised;  // ToText of the parsed script
    std::vector<std::string> answers;
  };
  // In the example, two acks, three naks, one silent and one close are followed by the delayed
  // ack, which repeats for every message after.
  const Case cases[] = {
      {"the example", "ack 2, nak 3, silent 1, close, delay 1500 ack",
       "ack 2, nak 3, silent, close, delay 1500 ack",
       {"ack", "ack", "nak", "nak", "nak", "silent", "close", "1500 ack", "1500 ack"}},
      {"one answer for ever", "nak", "nak", {"nak", "nak", "nak"}},
      {"the last step's count is only where it starts", "ack, duh 2", "ack, duh 2",
       {"ack", "duh", "duh", "duh", "duh"}},
      {"lines, comments and blank steps", "# rehearsal\nack 2   # two good\n\n  delay 0 nak\n, close\n",
       "ack 2, nak, close", {"ack", "ack", "nak", "close", "close"}},
      {"a comma inside a comment", "ack # then, later\nnak", "ack, nak", {"ack", "nak", "nak"}},
      {"tabs and carriage returns", "ack\t3\r\nsilent", "ack 3, silent", {"ack", "ack", "ack", "silent"}},
      {"the largest delay and count", "delay 3600000 nak 1000000000", "delay 3600000 nak 1000000000",
       {"3600000 nak", "3600000 nak"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerScript script;
    std::string error;
    ASSERT_TRUE(ParseAnswerScript(c.text, &script, &error)) << error;
    EXPECT_EQ(ToText(script), c.normalised);
    EXPECT_EQ(Answers(script, static_cast<int>(c.answers.size())), c.answers);
    // Parses the normalised text a second time so that ToText and ParseAnswerScript stay inverses.
    AnswerScript again;
    ASSERT_TRUE(ParseAnswerScript(ToText(script), &again, &error)) << error;
    EXPECT_EQ(ToText(again), c.normalised);
  }
}

TEST(AnswerScript, RefusesBadScriptsNamingTheStep) {
  struct Case {
    const char* text;
    const char* error;  // a part of the error text
  };
  const Case cases[] = {
      {"", "no step"},
      {" , \n # nothing\n", "no step"},
      {"ack 2, nack", "step 2 (\"nack\"): unknown answer \"nack\""},
      {"ACK", "unknown answer"},
      {"ack 0", "count \"0\" is not a number from 1"},
      {"ack -1", "count \"-1\""},
      {"ack 1000000001", "count"},
      {"ack 99999999999999999999", "count"},
      {"ack 2x", "count \"2x\""},
      {"ack 2 3", "unexpected \"3\""},
      {"delay", "\"delay\" wants milliseconds"},
      {"delay ack", "\"delay\" wants milliseconds"},
      {"delay 3600001 ack", "\"delay\" wants milliseconds from 0 to 3600000"},
      {"delay 100", "no answer"},
      {"delay 100 delay 100 ack", "unknown answer \"delay\""},
      {"ack, nak, close 2, dah", "step 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Filled in beforehand, so that a failed parse can be seen to leave the output unchanged.
    AnswerScript script = {{AnswerMode::kClose, 7, 0}};
    std::string error;
    EXPECT_FALSE(ParseAnswerScript(c.text, &script, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(ToText(script), "close 7");  // untouched
  }
  // kMaxScriptSteps + 1 steps, one over the limit; the trailing comma only adds a blank step,
  // which is skipped.
  std::string many;
  for (size_t i = 0; i <= kMaxScriptSteps; ++i) many += "ack,";
  AnswerScript script;
  std::string error;
  EXPECT_FALSE(ParseAnswerScript(many, &script, &error));
  EXPECT_NE(error.find("more than"), std::string::npos) << error;
}

TEST(AnswerScript, ShorthandIsAcksThenTheAnswer) {
  EXPECT_EQ(ToText(ShorthandScript(AnswerMode::kSilent, 3)), "ack 3, silent");
  // With zero acks the shorthand is the answer on its own.
  EXPECT_EQ(ToText(ShorthandScript(AnswerMode::kNak, 0)), "nak");
  EXPECT_EQ(Answers(ShorthandScript(AnswerMode::kClose, 2), 4),
            (std::vector<std::string>{"ack", "ack", "close", "close"}));
  // A count beyond one step's limit takes several steps.
  const AnswerScript longRun = ShorthandScript(AnswerMode::kNak, kMaxStepCount + 5);
  ASSERT_EQ(longRun.size(), 3u);
  EXPECT_EQ(longRun[0].count + longRun[1].count, kMaxStepCount + 5);
  // Reports whether any step of the script gives that answer.
  EXPECT_TRUE(ScriptUses(longRun, AnswerMode::kNak));
  EXPECT_FALSE(ScriptUses(longRun, AnswerMode::kDuh));
}

}  // namespace
}  // namespace sim
