// The fault matrix: every plugin, over every link it has, against a CMS that
// misbehaves in one way per case. Whatever the fault, an event is reported
// forwarded exactly when the CMS acknowledged one of its messages, a spent
// budget is reported with reason 307, a stopped delivery leaves the event
// without a result, and the client pair fails over to the secondary and
// returns to the primary on the supervisor's tick.
//
// Waits run on the fake clock; only read deadlines (1 s) are real time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/fault_cms.h"
#include "integration/plugin_rig.h"
#include "testing/child_process.h"
#include "testing/free_port.h"

namespace faults {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr const char* k307 = "Exceeded the maximum retransmission times.";
// Abnormal exchanges after which the client pair takes its link down when the
// retransmission setting is "Always".
constexpr int64_t kAbnormalLimit = 3;

// What the CMS end of a case is.
enum class CmsKind {
  kAnswers,  // reads every message and answers (or not) by the case's mode and delay
  kHangsUp,  // client: accepts and closes at once; server: dials and closes at once
  kAbsent,   // client: nothing listens; server: nothing dials in; serial: no such line
};

// What happens to the events of a case on one kind of link.
enum class Expect {
  kNotRun,             // the case does not exist on this link
  kForwarded,          // status 1 once the CMS acknowledged
  kMaxRetry,           // status 3, reason 307, after the budget of the link
  kPendingUntilStop,   // no result: the delivery runs until Stop
  kNeverForwarded,     // pending until Stop, or status 3 with reason 307 when
                       // enough counted exchanges happen first (timing decides)
  kFailoverAndReturn,  // secondary while the primary refuses, primary again once it is back
};

// How many alarm messages of each event the CMS reads.
enum class Attempts {
  kNone,          // the CMS reads nothing
  kOne,
  kLateAnswer,    // the first times out; the resend goes out at its time
                  // and its read takes the first's answer (two)
  kBudget,        // the budget of the link: R per link for the client pair, R + 1 otherwise
  kBeyondBudget,  // single link: two beyond the budget; client pair: the abnormal limit
};

struct Case {
  const char* name;
  CmsKind cms;
  sim::AnswerMode answer;
  int64_t answerDelayMs;
  int retransmissions;  // -1: "Always"
  int events;           // concurrent Notify calls, one event each
  Attempts attempts;
  Expect client, server, serial;
};

// A response time-out of 1 s everywhere; a late answer comes 1.5 s after its
// message, so the read of the first attempt times out and the second attempt
// gets it.
const Case kCases[] = {
    {"acknowledges", CmsKind::kAnswers, sim::AnswerMode::kAck, 0, 2, 3, Attempts::kOne,
     Expect::kForwarded, Expect::kForwarded, Expect::kForwarded},
    {"silent", CmsKind::kAnswers, sim::AnswerMode::kSilent, 0, 2, 1, Attempts::kBudget,
     Expect::kMaxRetry, Expect::kMaxRetry, Expect::kMaxRetry},
    {"answers_without_ack", CmsKind::kAnswers, sim::AnswerMode::kNak, 0, 2, 1, Attempts::kBudget,
     Expect::kMaxRetry, Expect::kMaxRetry, Expect::kMaxRetry},
    // Client pair: every exchange reads the hang-up (counted) on a connection
    // dialled again for it, unless the supervisor has taken the link down,
    // whose probes then fail: the event waits for a link, or the budget runs
    // out first. Server: a connection that is held when an exchange starts
    // gives a counted exchange, one that was already seen closed is dropped
    // before (the event waits): either may come first.
    {"closes_on_accept", CmsKind::kHangsUp, sim::AnswerMode::kAck, 0, 2, 1, Attempts::kNone,
     Expect::kNeverForwarded, Expect::kNeverForwarded, Expect::kNotRun},
    {"refuses", CmsKind::kAbsent, sim::AnswerMode::kAck, 0, 2, 1, Attempts::kNone,
     Expect::kPendingUntilStop, Expect::kPendingUntilStop, Expect::kPendingUntilStop},
    {"answers_after_the_time_out", CmsKind::kAnswers, sim::AnswerMode::kAck, 1500, 2, 1, Attempts::kLateAnswer,
     Expect::kForwarded, Expect::kForwarded, Expect::kForwarded},
    {"primary_refuses_secondary_acknowledges_primary_returns", CmsKind::kAnswers, sim::AnswerMode::kAck, 0,
     2, 1, Attempts::kOne, Expect::kFailoverAndReturn, Expect::kNotRun, Expect::kNotRun},
    {"always_ended_by_stop", CmsKind::kAnswers, sim::AnswerMode::kNak, 0, -1, 1, Attempts::kBeyondBudget,
     Expect::kPendingUntilStop, Expect::kPendingUntilStop, Expect::kPendingUntilStop},
};

struct Link {
  const char* name;
  PluginKind plugin;
  LinkMode mode;
};

const Link kLinks[] = {
    {"pomerin_client", PluginKind::kPomerin, LinkMode::kClient},
    {"manitou_client", PluginKind::kManitou, LinkMode::kClient},
    {"tavisk_client", PluginKind::kTavisk, LinkMode::kClient},
    {"tavisk_server", PluginKind::kTavisk, LinkMode::kServer},
    {"tavisk_serial", PluginKind::kTavisk, LinkMode::kSerial},
};

Expect ExpectOn(const Case& c, LinkMode mode) {
  switch (mode) {
    case LinkMode::kClient: return c.client;
    case LinkMode::kServer: return c.server;
    case LinkMode::kSerial: return c.serial;
  }
  return Expect::kNotRun;
}

// Counted attempts that spend a budget of `r` retransmissions on one link.
int64_t Budget(LinkMode mode, int r) { return mode == LinkMode::kClient ? r : r + 1; }

struct Cell {
  Link link;
  Case c;
};

void PrintTo(const Cell& cell, std::ostream* os) { *os << cell.link.name << " " << cell.c.name; }

std::vector<Cell> Cells() {
  std::vector<Cell> cells;
  for (const Link& l : kLinks) {
    for (const Case& c : kCases) {
      if (ExpectOn(c, l.mode) != Expect::kNotRun) cells.push_back({l, c});
    }
  }
  return cells;
}

constexpr const char* kSocat = "/usr/bin/socat";

// A serial cable: a socat pair of pseudo-terminals, one end for the CMS, one
// for the plugin. Both ends stay open here as well, so that the pair outlives
// either side closing and reopening its end. Remove() pulls the cable (the
// pair and its names vanish), Restore() plugs a new one in under the same
// names.
class SocatLine {
 public:
  SocatLine() {
    char dir[] = "/tmp/fault-matrix-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    Restore();
  }
  ~SocatLine() {
    Remove();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  SocatLine(const SocatLine&) = delete;
  SocatLine& operator=(const SocatLine&) = delete;

  void Restore() {
    socat_ = std::make_unique<testing_support::Child>(std::vector<std::string>{
        kSocat, "pty,rawer,link=" + CmsEnd(), "pty,rawer,link=" + PluginEnd()});
    for (int i = 0; i < 500 && !(std::filesystem::exists(CmsEnd()) && std::filesystem::exists(PluginEnd())); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const std::string& end : {CmsEnd(), PluginEnd()}) {
      const int fd = ::open(end.c_str(), O_RDWR | O_NOCTTY);
      if (fd >= 0) held_.push_back(fd);
    }
  }
  void Remove() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    socat_.reset();
    std::error_code ignored;
    std::filesystem::remove(CmsEnd(), ignored);
    std::filesystem::remove(PluginEnd(), ignored);
  }

  [[nodiscard]] bool Ok() const { return held_.size() == 2; }
  [[nodiscard]] std::string CmsEnd() const { return dir_ + "/cms"; }
  [[nodiscard]] std::string PluginEnd() const { return dir_ + "/plugin"; }

 private:
  std::string dir_;
  std::unique_ptr<testing_support::Child> socat_;
  std::vector<int> held_;
};

class FaultMatrix : public ::testing::TestWithParam<Cell> {
 protected:
  // The events as the replies have them, by id (ids 1 .. n).
  // Pending cases: once `stopWhen` holds and the calls are still running 30
  // fake seconds later, `whilePending` checks the state, then Stop ends them.
  // With `mayEnd` the calls may also end by themselves first; Stop follows.
  std::vector<types::InterEventData> NotifyEach(Rig& rig, int n, bool untilStop, bool mayEnd,
                                                const std::function<bool()>& stopWhen,
                                                const std::function<void()>& whilePending = {}) {
    std::vector<types::InterEventData> replies(static_cast<size_t>(n));
    Calls calls;
    for (int i = 0; i < n; ++i) {
      calls.Run([&rig, &replies, i] { replies[size_t(i)] = rig.Notify({i + 1})[0]; });
    }
    if (untilStop) {
      // Far beyond any budget the delivery is still running.
      EXPECT_TRUE(rig.Until(stopWhen, minutes(10))) << "the CMS never saw enough attempts";
      const bool ended = rig.Until([&] { return calls.AllDone(); }, seconds(30));
      if (!mayEnd) {
        EXPECT_FALSE(ended) << "ended without a Stop";
      }
      if (!ended && whilePending) whilePending();
      calls.Run([&rig] { rig.Stop(); });
    }
    EXPECT_TRUE(rig.Until([&] { return calls.AllDone(); }, minutes(20))) << "Notify does not return";
    calls.Join();
    return replies;
  }

  void StopPlugin(Rig& rig) {
    Calls calls;
    calls.Run([&rig] { rig.Stop(); });
    EXPECT_TRUE(rig.Until([&] { return calls.AllDone(); }, hours(1)));
  }
};

TEST_P(FaultMatrix, ForwardedExactlyWhenAcknowledged) {
  const Link link = GetParam().link;
  const Case c = GetParam().c;
  const Expect expect = ExpectOn(c, link.mode);
  std::unique_ptr<Rig> rig = MakeRig(link.plugin);
  LinkSetup setup;
  setup.mode = link.mode;
  setup.retransmissions = c.retransmissions;

  if (expect == Expect::kFailoverAndReturn) {
    const int primaryPort = testing_support::FreeLoopbackPort();
    std::unique_ptr<Cms> secondary = rig->ListeningCms(sim::AnswerMode::kAck, 0);
    ASSERT_TRUE(secondary);
    setup.port = primaryPort;
    setup.secondaryPort = secondary->Port();
    rig->Configure(setup);
    rig->Start();
    EXPECT_FALSE(rig->CurrentLink().connected);

    const auto first = NotifyEach(*rig, 1, false, false, {});
    EXPECT_EQ(first[0].Status, 1);
    EXPECT_EQ(rig->CurrentLink().linkType, 2);

    std::unique_ptr<Cms> primary = rig->ListeningCms(sim::AnswerMode::kAck, 0, primaryPort);
    ASSERT_TRUE(primary);
    EXPECT_TRUE(rig->Until([&] {
      const auto current = rig->CurrentLink();
      return current.connected && current.linkType == 1;
    }, seconds(30))) << "the primary is not current again within a few ticks";
    // A second event, sent after the return.
    std::vector<types::InterEventData> second(1);
    {
      Calls calls;
      calls.Run([&] { second[0] = rig->Notify({2})[0]; });
      EXPECT_TRUE(rig->Until([&] { return calls.AllDone(); }, minutes(20)));
    }
    EXPECT_EQ(second[0].Status, 1);
    StopPlugin(*rig);
    primary->Stop();
    secondary->Stop();

    EXPECT_EQ(secondary->Ledger().Of(1).acks, 1);
    EXPECT_EQ(primary->Ledger().Of(1).messages, 0);
    EXPECT_EQ(primary->Ledger().Of(2).acks, 1);
    EXPECT_EQ(secondary->Ledger().Of(2).messages, 0);
    EXPECT_EQ(rig->Notices(3), 2);
    EXPECT_EQ(rig->Notices(4), 0);
    return;
  }

  // The CMS end, and the link settings that lead to it.
  std::unique_ptr<SocatLine> line;
  std::unique_ptr<Cms> cms;
  switch (link.mode) {
    case LinkMode::kClient:
      if (c.cms == CmsKind::kAnswers) cms = rig->ListeningCms(c.answer, c.answerDelayMs);
      if (c.cms == CmsKind::kHangsUp) cms = std::make_unique<HangUpListener>();
      if (c.cms != CmsKind::kAbsent) {
        ASSERT_TRUE(cms && cms->Port() > 0);
      }
      setup.port = cms ? cms->Port() : testing_support::FreeLoopbackPort();
      break;
    case LinkMode::kServer:
      setup.port = testing_support::FreeLoopbackPort();  // the CMS dials once the plugin listens
      break;
    case LinkMode::kSerial:
      if (c.cms == CmsKind::kAbsent) {
        setup.serialPath = "/nonexistent/fault-matrix-tty";
      } else {
        if (::access(kSocat, X_OK) != 0) GTEST_SKIP() << "socat is not installed";
        line = std::make_unique<SocatLine>();
        ASSERT_TRUE(line->Ok()) << "no pty pair from socat";
        cms = rig->SerialCms(line->CmsEnd(), c.answer, c.answerDelayMs);
        ASSERT_TRUE(cms);
        setup.serialPath = line->PluginEnd();
      }
      break;
  }
  rig->Configure(setup);
  rig->Start();
  if (link.mode == LinkMode::kServer && c.cms != CmsKind::kAbsent) {
    if (c.cms == CmsKind::kAnswers) {
      cms = rig->DialingCms(setup.port, c.answer, c.answerDelayMs);
      ASSERT_TRUE(cms);
      ASSERT_TRUE(rig->Until([&] { return rig->ServerHasCms(); })) << "the CMS does not get through";
    } else {
      cms = std::make_unique<HangUpDialer>(setup.port);
    }
  }

  const int64_t budget = Budget(link.mode, c.retransmissions < 0 ? 2 : c.retransmissions);
  // "Always" on the client pair: the abnormal limit (3) takes the link down,
  // the supervisor's probes are not acknowledged either, and the run waits for
  // a link without end. On a single link it sends without end.
  const int64_t beyond = link.mode == LinkMode::kClient ? kAbnormalLimit : budget + 2;
  const auto enoughAttempts = [&] {
    if (c.attempts != Attempts::kBeyondBudget) return true;
    return cms && cms->Ledger().Of(1).messages >= beyond;
  };
  const auto whilePending = [&] {
    if (link.mode == LinkMode::kClient && c.attempts == Attempts::kBeyondBudget) {
      EXPECT_FALSE(rig->CurrentLink().connected) << "the link stays up after the abnormal limit";
    }
  };
  const std::vector<types::InterEventData> replies =
      NotifyEach(*rig, c.events, expect == Expect::kPendingUntilStop || expect == Expect::kNeverForwarded,
                 expect == Expect::kNeverForwarded, enoughAttempts, whilePending);
  // A message sent just before the reply may still be on its way to the CMS.
  const int64_t expected = c.attempts == Attempts::kOne          ? 1
                           : c.attempts == Attempts::kLateAnswer ? 2
                                                                 : budget;
  if (cms && (c.attempts == Attempts::kOne || c.attempts == Attempts::kLateAnswer ||
              c.attempts == Attempts::kBudget)) {
    (void)rig->Until([&] {
      for (int id = 1; id <= c.events; ++id) {
        if (cms->Ledger().Of(id).messages < expected) return false;
      }
      return true;
    }, minutes(1));
  }
  if (expect != Expect::kPendingUntilStop && expect != Expect::kNeverForwarded) StopPlugin(*rig);
  if (cms) cms->Stop();  // the ledger is final from here on

  AckLedger none;
  const AckLedger& ledger = cms ? cms->Ledger() : none;
  int64_t forwarded = 0, failed = 0;
  for (int id = 1; id <= c.events; ++id) {
    SCOPED_TRACE("event " + std::to_string(id));
    const types::InterEventData& e = replies[size_t(id - 1)];
    const AckLedger::Entry seen = ledger.Of(id);
    // Forwarded exactly when the CMS acknowledged one of the event's messages.
    EXPECT_EQ(e.Status == 1, seen.acks > 0) << "status " << e.Status.value_or(0) << ", acks " << seen.acks;
    forwarded += e.Status == 1;
    failed += e.Status == 3;
    switch (expect) {
      case Expect::kForwarded:
        EXPECT_EQ(e.Status, 1);
        EXPECT_EQ(e.Reason.value_or(""), "");
        break;
      case Expect::kMaxRetry:
        EXPECT_EQ(e.Status, 3);
        EXPECT_EQ(e.Reason, k307);
        break;
      case Expect::kPendingUntilStop:
        EXPECT_FALSE(e.Status.has_value());
        EXPECT_FALSE(e.Reason.has_value());
        break;
      case Expect::kNeverForwarded:
        if (e.Status.has_value()) {
          EXPECT_EQ(e.Status, 3);
          EXPECT_EQ(e.Reason, k307);
        } else {
          EXPECT_FALSE(e.Reason.has_value());
        }
        break;
      default:
        break;
    }
    switch (c.attempts) {
      case Attempts::kNone: EXPECT_EQ(seen.messages, 0); break;
      case Attempts::kOne:
      case Attempts::kLateAnswer:
      case Attempts::kBudget:
        if (link.mode == LinkMode::kSerial) {
          // The line is reopened after two abnormal answers; an attempt
          // written while the pair settles may not reach the far end.
          EXPECT_GE(seen.messages, expected - 1);
          EXPECT_LE(seen.messages, expected);
        } else {
          EXPECT_EQ(seen.messages, expected);
        }
        break;
      case Attempts::kBeyondBudget: EXPECT_GE(seen.messages, beyond); break;
    }
  }
  // One outcome notice per event with a result, none for a pending one.
  EXPECT_EQ(rig->Notices(3), forwarded);
  EXPECT_EQ(rig->Notices(4), failed);
  if (c.cms == CmsKind::kHangsUp) {
    EXPECT_GE(cms->Sessions(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPlugin, FaultMatrix, ::testing::ValuesIn(Cells()),
                         [](const ::testing::TestParamInfo<Cell>& info) {
                           return std::string(info.param.link.name) + "_" + info.param.c.name;
                         });

// ---- Which answer belongs to which message ----
//
// Cases where an answer to one message could pass for another's: heartbeat
// answers that come late or that nobody reads, an alarm answered long after
// its event gave up, two events whose messages are the same bytes. Whatever
// the timing, an event is forwarded only on an acknowledgement of one of its
// own messages. The links keep their rhythm: a resend goes out T + 200 ms
// after the last attempt began waiting (each one written), a heartbeat fails
// after three exchanges of T, and a heartbeat nobody answers holds an alarm
// back by at most a second. Lines that go away come back by themselves.

constexpr int64_t kT = 1000;  // the response time-out of every case, ms

enum class Story {
  kHeartbeatLateThenSilentAlarm,    // heartbeats answered T + 0.3 s late, alarms never
  kHeartbeat3TLateThenSilentAlarm,  // heartbeats answered 3T late, alarms never
  kUnreadHeartbeatLateThenSilentAlarm,  // serial, heartbeat answers not read; the CMS
                                        // answers them 0.3 s late, alarms never
  kUnreadHeartbeatNeverAnswered,    // serial, heartbeat answers not read and never given;
                                    // alarms acknowledged at once
  kAlarmAnswered3TLateThenAnother,  // the first message of event 1 answered 3T late,
                                    // every other alarm message never
  kTwoEventsOfTheSameBytes,         // the first alarm message answered 2.5T late, the rest never
  kSilentAlarmRhythm,               // alarms never answered
  kSilentHeartbeatRhythm,           // heartbeats never answered
  kLineRemovedAndRestored,          // serial: the cable is pulled and plugged in again
  kCmsClosesAndRedials,             // server: the CMS hangs up and dials in again
};

struct Story_ {
  const char* name;
  Story story;
  bool client, server, serial;
};

const Story_ kStories[] = {
    {"heartbeat_late_then_silent_alarm", Story::kHeartbeatLateThenSilentAlarm, true, true, true},
    {"heartbeat_3t_late_then_silent_alarm", Story::kHeartbeat3TLateThenSilentAlarm, true, true, true},
    {"unread_heartbeat_late_then_silent_alarm", Story::kUnreadHeartbeatLateThenSilentAlarm, false, false, true},
    {"unread_heartbeat_never_answered", Story::kUnreadHeartbeatNeverAnswered, false, false, true},
    {"alarm_answered_3t_late_then_another", Story::kAlarmAnswered3TLateThenAnother, true, true, true},
    {"two_events_of_the_same_bytes", Story::kTwoEventsOfTheSameBytes, true, true, true},
    {"silent_alarm_rhythm", Story::kSilentAlarmRhythm, true, true, true},
    {"silent_heartbeat_rhythm", Story::kSilentHeartbeatRhythm, true, true, true},
    {"line_removed_and_restored", Story::kLineRemovedAndRestored, false, false, true},
    {"cms_closes_and_redials", Story::kCmsClosesAndRedials, false, true, false},
};

struct StoryCell {
  Link link;
  Story_ story;
};

void PrintTo(const StoryCell& cell, std::ostream* os) { *os << cell.link.name << " " << cell.story.name; }

std::vector<StoryCell> StoryCells() {
  std::vector<StoryCell> cells;
  for (const Link& l : kLinks) {
    for (const Story_& st : kStories) {
      const bool runs = l.mode == LinkMode::kClient ? st.client : l.mode == LinkMode::kServer ? st.server : st.serial;
      if (runs) cells.push_back({l, st});
    }
  }
  return cells;
}

Turn Never() { return {sim::AnswerMode::kSilent, 0}; }
Turn AckAfter(int64_t ms) { return {sim::AnswerMode::kAck, ms}; }

// The answer plan of each story.
AnswerPlan PlanOf(Story story) {
  switch (story) {
    case Story::kHeartbeatLateThenSilentAlarm:
      return [](std::optional<int> id, int64_t) { return id ? Never() : AckAfter(kT + 300); };
    case Story::kHeartbeat3TLateThenSilentAlarm:
      return [](std::optional<int> id, int64_t) { return id ? Never() : AckAfter(3 * kT); };
    case Story::kUnreadHeartbeatLateThenSilentAlarm:
      return [](std::optional<int> id, int64_t) { return id ? Never() : AckAfter(300); };
    case Story::kUnreadHeartbeatNeverAnswered:
      return [](std::optional<int> id, int64_t) { return id ? AckAfter(0) : Never(); };
    case Story::kAlarmAnswered3TLateThenAnother:
      return [](std::optional<int> id, int64_t nth) {
        return id == 1 && nth == 1 ? AckAfter(3 * kT) : id ? Never() : AckAfter(0);
      };
    case Story::kTwoEventsOfTheSameBytes:
      return [](std::optional<int> id, int64_t nth) {
        return id && nth == 1 ? AckAfter(5 * kT / 2) : id ? Never() : AckAfter(0);
      };
    case Story::kSilentAlarmRhythm:
      return [](std::optional<int> id, int64_t) { return id ? Never() : AckAfter(0); };
    case Story::kSilentHeartbeatRhythm:
      return [](std::optional<int> id, int64_t) { return id ? AckAfter(0) : Never(); };
    case Story::kLineRemovedAndRestored:
    case Story::kCmsClosesAndRedials:
      return [](std::optional<int>, int64_t) { return AckAfter(0); };
  }
  return {};
}

class AnswerIntegrity : public ::testing::TestWithParam<StoryCell> {
 protected:
  // Starts the plugin on the cell's link against a CMS answering by the
  // story's plan.
  void SetUpRig(int retransmissions, int heartbeatInterval, bool readHeartbeatAnswers) {
    const Link link = GetParam().link;
    rig_ = MakeRig(link.plugin);
    setup_.mode = link.mode;
    setup_.retransmissions = retransmissions;
    setup_.responseTimeout = static_cast<int>(kT / 1000);
    setup_.heartbeatInterval = heartbeatInterval;
    setup_.recvComHeartbeatAck = readHeartbeatAnswers;
    switch (link.mode) {
      case LinkMode::kClient:
        cms_ = rig_->ListeningCms(sim::AnswerMode::kAck, 0);
        ASSERT_TRUE(cms_);
        setup_.port = cms_->Port();
        break;
      case LinkMode::kServer:
        setup_.port = testing_support::FreeLoopbackPort();
        break;
      case LinkMode::kSerial:
        if (::access(kSocat, X_OK) != 0) GTEST_SKIP() << "socat is not installed";
        line_ = std::make_unique<SocatLine>();
        ASSERT_TRUE(line_->Ok()) << "no pty pair from socat";
        cms_ = rig_->SerialCms(line_->CmsEnd(), sim::AnswerMode::kAck, 0);
        ASSERT_TRUE(cms_);
        setup_.serialPath = line_->PluginEnd();
        break;
    }
    if (cms_) cms_->SetPlan(PlanOf(GetParam().story.story));
    rig_->Configure(setup_);
    rig_->Start();
    if (link.mode == LinkMode::kServer) {
      cms_ = rig_->DialingCms(setup_.port, sim::AnswerMode::kAck, 0);
      ASSERT_TRUE(cms_);
      cms_->SetPlan(PlanOf(GetParam().story.story));
      ASSERT_TRUE(rig_->Until([&] { return rig_->ServerHasCms(); })) << "the CMS does not get through";
    }
  }

  // Notify with event `id` to its end (moving the clock), and how long it
  // took in real time.
  types::InterEventData NotifyOne(int id, int64_t* tookMs = nullptr) {
    types::InterEventData reply;
    const int64_t start = NowMs();
    Calls calls;
    calls.Run([&] { reply = rig_->Notify({id})[0]; });
    EXPECT_TRUE(rig_->Until([&] { return calls.AllDone(); }, std::chrono::hours(1))) << "Notify does not return";
    calls.Join();
    if (tookMs) *tookMs = NowMs() - start;
    return reply;
  }

  void ExpectNotForwarded(const types::InterEventData& e, int id) {
    SCOPED_TRACE("event " + std::to_string(id));
    EXPECT_EQ(e.Status, 3) << "forwarded without an acknowledgement of its own";
    EXPECT_EQ(e.Reason, k307);
  }

  void ExpectForwardedOnlyIfAcknowledged(const types::InterEventData& e, int id) {
    SCOPED_TRACE("event " + std::to_string(id));
    if (e.Status == 1) {
      EXPECT_GT(cms_->Ledger().Of(id).acks, 0) << "forwarded, but the CMS never acknowledged it";
    } else {
      EXPECT_EQ(e.Status, 3);
      EXPECT_EQ(e.Reason, k307);
    }
  }

  // Moves the clock until the CMS has read `n` heartbeats.
  bool HeartbeatsSeen(size_t n) {
    return rig_->Until([&] { return cms_->Ledger().HeartbeatArrivalsMs().size() >= n; }, std::chrono::hours(1));
  }

  LinkSetup setup_;
  std::unique_ptr<Rig> rig_;
  std::unique_ptr<SocatLine> line_;
  std::unique_ptr<Cms> cms_;
};

TEST_P(AnswerIntegrity, ForwardedOnlyOnItsOwnAcknowledgement) {
  const Link link = GetParam().link;
  switch (GetParam().story.story) {
    case Story::kHeartbeatLateThenSilentAlarm:
    case Story::kHeartbeat3TLateThenSilentAlarm:
    case Story::kUnreadHeartbeatLateThenSilentAlarm: {
      // Heartbeats go out back to back (an interval of one second of the
      // fake clock); the alarms go out among them, and none may take a
      // heartbeat's answer for its own.
      const bool unread = GetParam().story.story == Story::kUnreadHeartbeatLateThenSilentAlarm;
      // The fake clock runs about fifty times faster than the real one, in
      // which answers come; on the server, a heartbeat due at every moment
      // would take each new CMS connection before a waiting alarm does.
      SetUpRig(1, link.mode == LinkMode::kServer ? 150 : 1, !unread);
      if (HasFatalFailure() || IsSkipped()) return;
      ASSERT_TRUE(HeartbeatsSeen(2));
      // The first alarm follows the late heartbeats; the second one follows
      // an alarm of its own that went unanswered.
      for (int id = 1; id <= 2; ++id) ExpectNotForwarded(NotifyOne(id), id);
      EXPECT_EQ(cms_->Ledger().Acks(), 0);
      break;
    }
    case Story::kUnreadHeartbeatNeverAnswered: {
      SetUpRig(1, 1, false);
      if (HasFatalFailure() || IsSkipped()) return;
      ASSERT_TRUE(HeartbeatsSeen(2));
      for (int id = 1; id <= 3; ++id) {
        int64_t took = 0;
        const types::InterEventData e = NotifyOne(id, &took);
        EXPECT_EQ(e.Status, 1) << "event " << id;
        // Up to a second waiting for a heartbeat answer that never comes,
        // then the alarm's own exchange.
        EXPECT_LT(took, 2 * kT) << "event " << id << " held back too long";
      }
      break;
    }
    case Story::kAlarmAnswered3TLateThenAnother: {
      SetUpRig(1, 0, true);
      if (HasFatalFailure() || IsSkipped()) return;
      const types::InterEventData first = NotifyOne(1);
      const types::InterEventData second = NotifyOne(2);
      ExpectForwardedOnlyIfAcknowledged(first, 1);
      ExpectNotForwarded(second, 2);
      EXPECT_EQ(cms_->Ledger().Of(2).acks, 0);
      break;
    }
    case Story::kTwoEventsOfTheSameBytes: {
      SetUpRig(1, 0, true);
      if (HasFatalFailure() || IsSkipped()) return;
      const types::InterEventData first = NotifyOne(1);
      const types::InterEventData second = NotifyOne(1);  // the same device, code, area and zone
      ExpectForwardedOnlyIfAcknowledged(first, 1);
      EXPECT_EQ(second.Status, 3) << "the second event took the first one's late answer";
      EXPECT_EQ(rig_->Notices(3), first.Status == 1 ? 1 : 0);
      break;
    }
    case Story::kSilentAlarmRhythm: {
      SetUpRig(2, 0, true);
      if (HasFatalFailure() || IsSkipped()) return;
      ExpectNotForwarded(NotifyOne(1), 1);
      const std::vector<int64_t> at = cms_->Ledger().Of(1).arrivalsMs;
      const int64_t budget = Budget(link.mode, 2);
      if (link.mode == LinkMode::kSerial) {
        // The line is reopened after two abnormal answers; an attempt
        // written while the pair settles may not reach the far end.
        ASSERT_GE(static_cast<int64_t>(at.size()), budget - 1);
      } else {
        ASSERT_EQ(static_cast<int64_t>(at.size()), budget);
      }
      // On the client pair every attempt is written ("sending" notices and
      // messages agree); the server drops the CMS after two abnormal answers,
      // and attempts without a connection write nothing and count nothing.
      if (link.mode == LinkMode::kClient) {
        EXPECT_EQ(rig_->Notices(1), budget);
      }
      // T of waiting for the answer, then the 200 ms pause (fake time, a
      // moment of real time), then the resend.
      EXPECT_GE(at[1] - at[0], kT - 100);
      EXPECT_LT(at[1] - at[0], kT + kT / 2) << "the resend came late";
      break;
    }
    case Story::kSilentHeartbeatRhythm: {
      SetUpRig(2, 60, true);
      if (HasFatalFailure() || IsSkipped()) return;
      ASSERT_TRUE(HeartbeatsSeen(3));
      const std::vector<int64_t> at = cms_->Ledger().HeartbeatArrivalsMs();
      // Three attempts, each right after the last one's T of waiting.
      for (size_t i = 1; i < 3; ++i) {
        EXPECT_GE(at[i] - at[i - 1], kT - 100) << "attempt " << i + 1;
        EXPECT_LT(at[i] - at[i - 1], kT + kT / 2) << "attempt " << i + 1 << " came late";
      }
      break;
    }
    case Story::kLineRemovedAndRestored: {
      SetUpRig(2, 0, true);
      if (HasFatalFailure() || IsSkipped()) return;
      EXPECT_EQ(NotifyOne(1).Status, 1);
      cms_->Stop();
      line_->Remove();
      // The event waits for the line while it is gone; once a cable is
      // plugged in again, the plugin opens it by itself.
      types::InterEventData reply;
      Calls calls;
      calls.Run([&] { reply = rig_->Notify({2})[0]; });
      (void)rig_->Until([] { return false; }, std::chrono::seconds(10));
      EXPECT_FALSE(calls.AllDone()) << "the event ended while the line was gone";
      line_->Restore();
      ASSERT_TRUE(line_->Ok());
      std::unique_ptr<Cms> again = rig_->SerialCms(line_->CmsEnd(), sim::AnswerMode::kAck, 0);
      ASSERT_TRUE(again);
      EXPECT_TRUE(rig_->Until([&] { return calls.AllDone(); }, std::chrono::hours(1)));
      calls.Join();
      EXPECT_EQ(reply.Status, 1);
      EXPECT_EQ(again->Ledger().Of(2).acks, 1);
      again->Stop();
      break;
    }
    case Story::kCmsClosesAndRedials: {
      SetUpRig(2, 0, true);
      if (HasFatalFailure() || IsSkipped()) return;
      EXPECT_EQ(NotifyOne(1).Status, 1);
      cms_->Stop();  // hangs up
      // Seen and dropped at once, without waiting for a heartbeat or an
      // exchange to find the connection dead; the next dial is served.
      int64_t start = NowMs();
      while (!rig_->log().Contains(applog::Category::kError, "TCPCon closed by the CMS, drop remote con:")) {
        ASSERT_LT(NowMs() - start, 2 * kT) << "the closed connection is still held";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::unique_ptr<Cms> again = rig_->DialingCms(setup_.port, sim::AnswerMode::kAck, 0);
      ASSERT_TRUE(again);
      start = NowMs();
      while (!rig_->ServerHasCms()) {
        ASSERT_LT(NowMs() - start, 2 * kT) << "the redialling CMS is not served";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(NotifyOne(2).Status, 1);
      EXPECT_EQ(again->Ledger().Of(2).acks, 1);
      again->Stop();
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryLink, AnswerIntegrity, ::testing::ValuesIn(StoryCells()),
                         [](const ::testing::TestParamInfo<StoryCell>& info) {
                           return std::string(info.param.link.name) + "_" + info.param.story.name;
                         });

}  // namespace
}  // namespace faults
