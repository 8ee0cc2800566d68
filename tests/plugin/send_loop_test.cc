/*
 * Checks RunSendLoop and RunHeartbeatExchange against ScriptedRun, a SendRun whose Exchange
 * results come from a queue of scripted steps and which records every hook the engine calls. Each
 * test builds a SendPlan with Plan, may set a few ScriptedRun fields before the run, and
 * afterwards compares the returned result with the counters, waits, notices, message ids and hook
 * trace. Once the script is used up, Exchange keeps returning kNoAnswer, so a trailing kAck that
 * is never read shows that the run ended before reaching it.
 */
#include "plugin/send_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "common/applog.h"

namespace plugin {
namespace {

using cmslink::LinkResult;
using std::chrono::milliseconds;

// A send run whose exchanges follow a script; records what the engine did.
class ScriptedRun final : public SendRun {
 public:
  // One scripted exchange; linkType 2 marks the steps answered on the back link in the mainAndBack
  // case, 1 the others.
  struct Step {
    LinkResult code;
    int linkType = 1;
    std::string answer;  // written into the buffer for kAnswer
  };
  explicit ScriptedRun(std::vector<Step> script) : script_(script.begin(), script.end()) {}

  // With the default -1 this never turns true; with 0 it turns true as soon as the first wait has
  // been recorded.
  bool Stopped() override { return stopAfterWaits >= 0 && waits.size() > size_t(stopAfterWaits); }
  bool Filtered() override {
    hooks += 'F';
    return filtered;
  }
  Built Build(std::string* message, std::string* code) override {
    hooks += 'B';
    *message = "MSG";
    *code = "E130";
    return built;
  }
  // False for the first linkDownPasses calls, then true: 3 gives three passes without a link, and
  // the counter keeps falling below zero afterwards.
  bool LinkReady() override { return linkDownPasses-- <= 0; }
  LinkExchange Exchange(std::string_view message, std::span<char> buffer, int64_t,
                        cmslink::MessageId id) override {
    ids.push_back(id);
    hooks += 'X';
    ++exchanges;
    bufferSize = buffer.size();
    // A run that outlasts its script sees silence, with an empty answer on link 1.
    if (script_.empty()) return {LinkResult::kNoAnswer, 0, 1};
    Step step = script_.front();
    script_.pop_front();
    std::copy(step.answer.begin(), step.answer.end(), buffer.begin());
    return {step.code, step.answer.size(), step.linkType};
  }
  void Notice(NoticeStatus status, std::string_view code, std::string_view content) override {
    notices.push_back(std::to_string(static_cast<int>(status)) + "|" + std::string(code) + "|" +
                      std::string(content));
  }
  // Any answer containing ACK counts as acknowledged, so "NAK" is a refusal.
  bool IsAck(std::span<const char> buffer) override {
    return std::string_view(buffer.data(), buffer.size()).find("ACK") != std::string_view::npos;
  }
  void AddAbnormal() override { ++abnormal; }
  // The duration is recorded before Stopped is asked, so the wait that triggers a stop still shows
  // in waits.
  bool Wait(milliseconds duration) override {
    waits.push_back(duration.count());
    return !Stopped();
  }

  bool filtered = false;
  Built built = Built::kBuilt;
  int linkDownPasses = 0;
  int stopAfterWaits = -1;  // stop once this many waits have begun
  int exchanges = 0;
  int abnormal = 0;
  size_t bufferSize = 0;
  std::vector<int64_t> waits;
  std::vector<std::string> notices;
  std::vector<cmslink::MessageId> ids;  // of every exchange
  // "FB" is a pass that filtered and built but found no link; "FBX" is a pass that also exchanged.
  std::string hooks;  // F filter, B build, X exchange, in the order asked

 private:
  std::deque<Step> script_;
};

// A 4-second timeout; a refusal and silence are both abnormal and counted, silence also takes the
// short pause; a broken link is abnormal only, and every other result has no reaction.
SendPlan Plan(Budget budget, int64_t limit, bool mainAndBack = false) {
  SendPlan plan;
  plan.budget = budget;
  plan.limit = limit;
  plan.mainAndBack = mainAndBack;
  plan.timeoutSeconds = 4;
  plan.reactions.noAck = {.abnormal = true, .counted = true, .failLines = false};
  plan.reactions.noAnswer = {.abnormal = true, .pause = Pause::kShort, .counted = true, .failLines = false};
  plan.reactions.broken = {.abnormal = true};
  plan.reactions.others = {};
  plan.voice.stopped = {applog::Category::kError, "stopped"};
  plan.voice.linkStopped = {applog::Category::kError, "link stopped"};
  plan.voice.failAfter = {applog::Category::kSlow, "waiting over {}"};
  plan.voice.exhausted = {applog::Category::kSlow, "max {} {}"};
  return plan;
}

const ScriptedRun::Step kNak{LinkResult::kAnswer, 1, "NAK"};
const ScriptedRun::Step kNakBack{LinkResult::kAnswer, 2, "NAK"};
const ScriptedRun::Step kAck{LinkResult::kAnswer, 1, "ACK"};
const ScriptedRun::Step kSilent{LinkResult::kNoAnswer, 1, ""};
const ScriptedRun::Step kDown{LinkResult::kNotConnected, 1, ""};
const ScriptedRun::Step kWriteFail{LinkResult::kWriteFailed, 1, ""};

TEST(SendLoop, BudgetsCountOnlyAnswersWithoutAcknowledgementAndSilence) {
  struct Case {
    const char* name;
    SendPlan plan;
    std::vector<ScriptedRun::Step> script;
    SendResult result;
    int exchanges;
    int abnormal;
  };
  // Limit 2 per link stops after two refusals, before the ACK; with mainAndBack each link spends
  // its own two; counted 3 allows 3 + 1 = 4 silences; in the down/broken case only the write
  // failure is abnormal, none counts, so the ACK is reached even with limit 1.
  const Case cases[] = {
      {"per link, one link: two refusals end it", Plan(Budget::kPerLink, 2), {kNak, kNak, kAck}, SendResult::kMaxRetry, 2, 2},
      {"per link, both links: two over each", Plan(Budget::kPerLink, 2, true), {kNak, kNak, kNakBack, kNakBack, kAck}, SendResult::kMaxRetry, 4, 4},
      {"per link, zero: nothing is sent", Plan(Budget::kPerLink, 0), {kAck}, SendResult::kMaxRetry, 0, 0},
      {"counted: limit + 1 attempts", Plan(Budget::kCounted, 3), {kSilent, kSilent, kSilent, kSilent, kAck}, SendResult::kMaxRetry, 4, 4},
      {"a link that is down or broken never uses the budget", Plan(Budget::kPerLink, 1), {kDown, kWriteFail, kDown, kAck}, SendResult::kAcked, 4, 1},
      {"unlimited goes on until acknowledged", Plan(Budget::kUnlimited, 0), {kNak, kSilent, kNak, kSilent, kAck}, SendResult::kAcked, 5, 4},
      {"link stopped ends the run", Plan(Budget::kUnlimited, 0), {kNak, {LinkResult::kStopped, 1, ""}}, SendResult::kStopped, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRun run(c.script);
    EXPECT_EQ(RunSendLoop(c.plan, run), c.result);
    EXPECT_EQ(run.exchanges, c.exchanges);
    EXPECT_EQ(run.abnormal, c.abnormal);
  }
}

TEST(SendLoop, EveryAttemptOfARunIsTheSameMessageAndEveryRunAnother) {
  // The link takes a late answer to an earlier attempt for the run's, and
  // never one to another run's message, however alike their bytes.
  ScriptedRun first({kNak, kSilent, kAck});
  ScriptedRun second({kSilent, kAck});
  ASSERT_EQ(RunSendLoop(Plan(Budget::kUnlimited, 0), first), SendResult::kAcked);
  ASSERT_EQ(RunSendLoop(Plan(Budget::kUnlimited, 0), second), SendResult::kAcked);
  ScriptedRun heartbeat({kSilent, kAck});
  HeartbeatPlan plan;
  ASSERT_TRUE(RunHeartbeatExchange(plan, "HB", heartbeat).answered);
  for (const ScriptedRun* run : {&first, &second, &heartbeat}) {
    ASSERT_FALSE(run->ids.empty());
    EXPECT_NE(run->ids.front(), cmslink::kOwnMessage);
    // Every id in a run equals its first, so retries reuse one message id.
    EXPECT_EQ(std::count(run->ids.begin(), run->ids.end(), run->ids.front()), std::ssize(run->ids));
  }
  EXPECT_NE(first.ids.front(), second.ids.front());
  EXPECT_NE(second.ids.front(), heartbeat.ids.front());
}

TEST(SendLoop, NoConnectionMayBeAnsweredApartFromOtherUnusableLinks) {
  // Counted budgets that count every unusable link except a missing connection.
  SendPlan plan = Plan(Budget::kCounted, 1);
  plan.reactions.others = {.counted = true};
  // Others are counted but a missing connection gets an empty reaction: the three kDown steps cost
  // nothing, the two kNoDeadline steps use up limit 1 (1 + 1 counted attempts), and the ACK is
  // never read.
  plan.reactions.notConnected = Reaction{};
  const ScriptedRun::Step noDeadline{LinkResult::kNoDeadline, 0, ""};
  ScriptedRun run({kDown, kDown, kDown, noDeadline, noDeadline, kAck});
  EXPECT_EQ(RunSendLoop(plan, run), SendResult::kMaxRetry);
  EXPECT_EQ(run.exchanges, 5);
}

TEST(SendLoop, PausesFollowTheReactionAndTheFailLinesCarryTheCode) {
  applog::Capture log;
  ScriptedRun run({kNak, kSilent, kWriteFail, kDown, kAck});
  EXPECT_EQ(RunSendLoop(Plan(Budget::kUnlimited, 0), run), SendResult::kAcked);
  // Refusal waits the 4 s timeout, silence takes the 200 ms short pause, and the write failure and
  // missing link each wait 4 s.
  EXPECT_EQ(run.waits, (std::vector<int64_t>{4000, 200, 4000, 4000}));
  EXPECT_TRUE(log.Contains(applog::Category::kSlow, "waiting over 5"));
  EXPECT_TRUE(log.Contains(applog::Category::kSlow, "waiting over 2"));
  // The failAfter template is filled exactly twice, once with 5 and once with 2.
  EXPECT_EQ(log.Count("waiting over"), 2);
}

TEST(SendLoop, NoticesCarryTheMessageAndTheAnswerAsRead) {
  ScriptedRun run({kNak, kAck});
  // Cleared so that 64 afterwards can only come from plan.bufferSize.
  run.bufferSize = 0;
  SendPlan plan = Plan(Budget::kUnlimited, 0);
  plan.bufferSize = 64;
  EXPECT_EQ(RunSendLoop(plan, run), SendResult::kAcked);
  EXPECT_EQ(run.bufferSize, 64u);
  // Each notice is status|code|content: status 1 with the built code and message on sending,
  // status 2 with "-" and the answer text as read.
  EXPECT_EQ(run.notices, (std::vector<std::string>{"1|E130|MSG", "2|-|NAK", "1|E130|MSG", "2|-|ACK"}));
}

TEST(SendLoop, VerdictsOnTheEventEndTheRunBeforeSending) {
  struct Case {
    const char* name;
    bool filtered;
    SendRun::Built built;
    SendResult result;
  };
  const Case cases[] = {
      {"filtered", true, SendRun::Built::kBuilt, SendResult::kFiltered},
      {"invalid data", false, SendRun::Built::kInvalid, SendResult::kInvalidData},
      {"refused by the builder", false, SendRun::Built::kRefused, SendResult::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRun run({kAck});
    run.filtered = c.filtered;
    run.built = c.built;
    EXPECT_EQ(RunSendLoop(Plan(Budget::kUnlimited, 0), run), c.result);
    // Filter and build verdicts end the run before any exchange, even with an ACK scripted.
    EXPECT_EQ(run.exchanges, 0);
  }
}

TEST(SendLoop, WaitingForALinkIsNotAnAttempt) {
  ScriptedRun run({kAck});
  run.linkDownPasses = 3;
  SendPlan plan = Plan(Budget::kPerLink, 1);
  plan.waitForLink = true;
  EXPECT_EQ(RunSendLoop(plan, run), SendResult::kAcked);
  // Three one-second waits for the link, none of them spending the per-link budget of 1.
  EXPECT_EQ(run.waits, (std::vector<int64_t>{1000, 1000, 1000}));
  EXPECT_EQ(run.notices.size(), 2u);  // sending and reply of the one exchange
}

// A run may build from what its filter read in the same pass (pomerin's
// forward code and frame do): every Build follows a Filtered of its own pass,
// also after a pass that found no link and after a refused answer.
TEST(SendLoop, EveryPassFiltersRightBeforeItBuilds) {
  ScriptedRun run({kNak, kAck});
  run.linkDownPasses = 1;
  SendPlan plan = Plan(Budget::kUnlimited, 0);
  plan.waitForLink = true;
  EXPECT_EQ(RunSendLoop(plan, run), SendResult::kAcked);
  EXPECT_EQ(run.hooks, "FB" "FBX" "FBX");
}

TEST(SendLoop, AStopDuringAWaitEndsTheRunWithTheStopLine) {
  applog::Capture log;
  ScriptedRun run({kNak, kNak});
  // The first wait, after the refusal, ends the run, so the second NAK is never exchanged.
  run.stopAfterWaits = 0;
  EXPECT_EQ(RunSendLoop(Plan(Budget::kUnlimited, 0), run), SendResult::kStopped);
  EXPECT_EQ(run.exchanges, 1);
  EXPECT_EQ(log.Count("stopped"), 1);
}

TEST(HeartbeatExchange, ThreeAttemptsWithWaitsOnlyAfterUnusableLinks) {
  struct Case {
    const char* name;
    std::vector<ScriptedRun::Step> script;
    bool answered;
    LinkResult lastCode;
    std::vector<int64_t> waits;
  };
  // Refusals and silence retry at once without waits; three silences end the exchange unanswered
  // and the fourth step is never read; unusable links wait the 4 s timeout after each of the three
  // attempts.
  const Case cases[] = {
      {"refusal and silence go on at once", {kNak, kSilent, kAck}, true, LinkResult::kAnswer, {}},
      {"three silences", {kSilent, kSilent, kSilent, kAck}, false, LinkResult::kNoAnswer, {}},
      {"down links wait between attempts", {kDown, kWriteFail, kDown}, false, LinkResult::kNotConnected,
       {4000, 4000, 4000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRun run(c.script);
    HeartbeatPlan plan;
    plan.timeoutSeconds = 4;
    const HeartbeatResult r = RunHeartbeatExchange(plan, "HB", run);
    EXPECT_EQ(r.answered, c.answered);
    EXPECT_EQ(r.lastCode, c.lastCode);
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(run.waits, c.waits);
  }
  ScriptedRun stopped({{LinkResult::kStopped, 1, ""}});
  HeartbeatPlan plan;
  EXPECT_TRUE(RunHeartbeatExchange(plan, "HB", stopped).stopped);
}

}  // namespace
}  // namespace plugin
