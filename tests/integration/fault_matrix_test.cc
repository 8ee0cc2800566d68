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
  kTwo,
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
// message, so the read of the first attempt times out and the second reads it.
const Case kCases[] = {
    {"acknowledges", CmsKind::kAnswers, sim::AnswerMode::kAck, 0, 2, 3, Attempts::kOne,
     Expect::kForwarded, Expect::kForwarded, Expect::kForwarded},
    {"silent", CmsKind::kAnswers, sim::AnswerMode::kSilent, 0, 2, 1, Attempts::kBudget,
     Expect::kMaxRetry, Expect::kMaxRetry, Expect::kMaxRetry},
    {"answers_without_ack", CmsKind::kAnswers, sim::AnswerMode::kNak, 0, 2, 1, Attempts::kBudget,
     Expect::kMaxRetry, Expect::kMaxRetry, Expect::kMaxRetry},
    // Client pair: the first exchange reads the hang-up (counted), the next
    // ones mostly fail to write (not counted) until the supervisor takes the
    // link down, whose probes then fail: the event waits for a link; but an
    // exchange on a connection the supervisor has just made again reads its
    // hang-up too and counts, so the budget may run out first. Server: every
    // new connection gives one counted exchange, so the budget runs out.
    {"closes_on_accept", CmsKind::kHangsUp, sim::AnswerMode::kAck, 0, 2, 1, Attempts::kNone,
     Expect::kNeverForwarded, Expect::kMaxRetry, Expect::kNotRun},
    {"refuses", CmsKind::kAbsent, sim::AnswerMode::kAck, 0, 2, 1, Attempts::kNone,
     Expect::kPendingUntilStop, Expect::kPendingUntilStop, Expect::kPendingUntilStop},
    {"answers_after_the_time_out", CmsKind::kAnswers, sim::AnswerMode::kAck, 1500, 2, 1, Attempts::kTwo,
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
// either side closing and reopening its end.
class SocatLine {
 public:
  SocatLine() {
    char dir[] = "/tmp/fault-matrix-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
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
  ~SocatLine() {
    for (int fd : held_) ::close(fd);
    socat_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  SocatLine(const SocatLine&) = delete;
  SocatLine& operator=(const SocatLine&) = delete;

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
    const int primaryPort = FreePort();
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
      setup.port = cms ? cms->Port() : FreePort();
      break;
    case LinkMode::kServer:
      setup.port = FreePort();  // the CMS dials once the plugin listens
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
  const int64_t expected = c.attempts == Attempts::kOne ? 1 : c.attempts == Attempts::kTwo ? 2 : budget;
  if (cms && (c.attempts == Attempts::kOne || c.attempts == Attempts::kTwo || c.attempts == Attempts::kBudget)) {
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
      case Attempts::kTwo:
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

}  // namespace
}  // namespace faults
