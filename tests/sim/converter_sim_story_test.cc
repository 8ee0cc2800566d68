// converter-sim's account of each event: notices matched to the events of a
// Notify call, the answer kind they show (with the plugin's log line for a
// message that got no reply), and the follower of the plugin's error log.
#include "sim/converter_sim_story.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sim {
namespace {

namespace fs = std::filesystem;

TEST(ConverterSimStory, LinkFailureLinesOfEveryLink) {
  struct Case {
    const char* line;
    std::optional<AnswerKind> kind;
  } cases[] = {
      {"2026-12-15 14:46:22.098 [error] plugin read timout, len:0, err:i/o timeout", AnswerKind::kSilent},
      {"2026-12-15 14:46:22.098 [error] plugin read timout, len:0, err:EOF", AnswerKind::kClosed},
      {"2026-12-15 14:46:22.098 [error] plugin read timout, len:0, err:Connection reset by peer",
       AnswerKind::kClosed},
      {"2026-12-15 14:46:22.098 [error] TCPCon read timout, len:0, err:i/o timeout", AnswerKind::kSilent},
      {"2026-12-15 14:46:22.098 [error] TCPCon read timout, len:0, err:EOF", AnswerKind::kClosed},
      {"2026-12-15 14:46:22.098 [error] plugin read timout", AnswerKind::kSilent},  // serial
      {"2026-12-15 14:46:22.098 [error] plugin read fail, read err:Input/output error", AnswerKind::kLinkDown},
      {"2026-12-15 14:46:22.098 [error] plugin send fail, write err:Broken pipe", AnswerKind::kClosed},
      {"2026-12-15 14:46:22.098 [error] plugin send fail, write err:i/o timeout", AnswerKind::kSilent},
      {"2026-12-15 14:46:22.098 [error] TCPCon send fail, write err:Connection reset by peer", AnswerKind::kClosed},
      {"2026-12-15 14:46:22.098 [error] con closed", AnswerKind::kLinkDown},
      {"2026-12-15 14:46:22.098 [error] creat con err:dial tcp 127.0.0.1:7000: connection refused",
       AnswerKind::kLinkDown},
      {"2026-12-15 14:46:22.098 [error] plugin send fail, con state:3", AnswerKind::kLinkDown},
      {"2026-12-15 14:46:22.098 [error] plugin send fail, ConnectionsMap is NULL", AnswerKind::kLinkDown},
      {"2026-12-15 14:46:22.098 [error] serial closed, not Flush", AnswerKind::kLinkDown},
      // Lines about other things.
      {"2026-12-15 14:46:22.098 [error] con closed fail:Bad file descriptor", std::nullopt},
      {"2026-12-15 14:46:22.098 [error] plugin dropped 3 late bytes before sending", std::nullopt},
      {"2026-12-15 14:46:22.098 [error] SendRecvAckWithTimout ret:9, mock waiting over", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(LinkFailureOf(c.line), c.kind);
  }
}

// A story whose plugin log lines are handed in by the test.
class Story {
 public:
  Story() : story_([this] { return Take(); }, [this] { return readable; }) {}
  EventStory& operator->() { return story_; }
  EventStory& get() { return story_; }
  // Lines the plugin "writes" before the next notice or call end.
  void Log(std::string line) { log_.push_back(std::move(line)); }
  // The summary of `key`.
  nlohmann::ordered_json Of(const std::string& key) const {
    for (const auto& s : story_.Summaries()) {
      if (s["key"] == key) return s;
    }
    return nullptr;
  }
  bool readable = true;

 private:
  std::vector<std::string> Take() {
    std::vector<std::string> out(log_.begin(), log_.end());
    log_.clear();
    return out;
  }
  std::deque<std::string> log_;
  EventStory story_;
};

std::string Events(std::initializer_list<const char*> keys) {
  nlohmann::json list = nlohmann::json::array();
  for (const char* k : keys) list.push_back({{"key", k}, {"deviceId", "ABCD"}, {"content", "{}"}});
  return list.dump();
}

// The reply of a Notify: the events with these statuses (0: no result).
std::string Reply(std::initializer_list<std::pair<const char*, int>> events, const char* reason = "") {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [k, status] : events) {
    nlohmann::json e = {{"key", k}, {"deviceId", "ABCD"}, {"content", "{}"}};
    if (status != 0) {
      e["status"] = status;
      e["reason"] = status == 3 ? reason : "";
    }
    list.push_back(e);
  }
  return list.dump();
}

constexpr char kMaxRetry[] = "Exceeded the maximum retransmission times.";
// A notice time for lines without a stamp (they go to the message before).
constexpr char kAnyTime[] = "2026-12-15 10:00:00.000";

TEST(ConverterSimStory, EachEventTakesTheNoticesUpToItsOutcome) {
  Story s;
  EventStory& story = s.get();
  // ev-1: NAK, then ACK. ev-2: filtered, nothing sent. ev-3: two NAKs, given up.
  const int id = story.NotifyStarted(Events({"ev-1", "ev-2", "ev-3"}));
  story.Notice(1, "frame", kAnyTime);
  story.Notice(2, "NAK", kAnyTime);
  story.Notice(1, "frame", kAnyTime);
  story.Notice(2, "ACK", kAnyTime);
  story.Notice(3, "-", kAnyTime);
  story.Notice(4, "", kAnyTime);
  story.Notice(1, "frame", kAnyTime);
  story.Notice(2, "NAK", kAnyTime);
  story.Notice(1, "frame", kAnyTime);
  story.Notice(2, "DUH", kAnyTime);
  story.Notice(4, kMaxRetry, kAnyTime);
  story.NotifyEnded(id, Reply({{"ev-1", 1}, {"ev-2", 3}, {"ev-3", 3}}, kMaxRetry), "", false);

  EXPECT_EQ(s.Of("ev-1").dump(),
            R"({"key":"ev-1","status":1,"result":"forwarded","reason":"","answer":"ack","sent":2,"deliveries":1})");
  EXPECT_EQ(s.Of("ev-2")["answer"], "none");
  EXPECT_EQ(s.Of("ev-2")["sent"], 0);
  EXPECT_EQ(s.Of("ev-3")["answer"], "nak");
  EXPECT_EQ(s.Of("ev-3")["sent"], 2);
  EXPECT_EQ(s.Of("ev-3")["result"], "not forwarded");
  EXPECT_EQ(s.Of("ev-3")["reason"], kMaxRetry);
  EXPECT_TRUE(story.AnyEventUnforwarded());
  // In the order handed in.
  const auto all = story.Summaries();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["key"], "ev-1");
  EXPECT_EQ(all[2]["key"], "ev-3");
}

TEST(ConverterSimStory, AnUnansweredMessageIsToldByThePluginsLogLine) {
  struct Case {
    std::vector<std::string> lines;  // written after the "sending" notice
    bool readable;
    const char* answer;
    const char* log;  // expected "log" member, or nullptr
  } cases[] = {
      {{"t [error] plugin read timout, len:0, err:i/o timeout"}, true, "silent",
       "t [error] plugin read timout, len:0, err:i/o timeout"},
      {{"t [error] plugin read timout, len:0, err:EOF"}, true, "closed", "t [error] plugin read timout, len:0, err:EOF"},
      {{"t [error] con closed"}, true, "link down", "t [error] con closed"},
      // The pair of network clients refuses without a line when nothing is connected.
      {{"t [error] something unrelated"}, true, "link down", nullptr},
      // Without the plugin's log there is nothing to go by.
      {{}, false, "no answer", nullptr},
      // The message's own failure comes first; a heartbeat on the dropped
      // connection fails after it.
      {{"t [error] plugin read timout, len:0, err:i/o timeout", "t [error] con closed"}, true, "silent",
       "t [error] plugin read timout, len:0, err:i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Story s;
    s.readable = c.readable;
    EventStory& story = s.get();
    const int id = story.NotifyStarted(Events({"ev"}));
    story.Notice(1, "frame", kAnyTime);
    for (const auto& l : c.lines) s.Log(l);
    story.Notice(4, kMaxRetry, kAnyTime);
    story.NotifyEnded(id, Reply({{"ev", 3}}, kMaxRetry), "", false);
    const auto out = s.Of("ev");
    EXPECT_EQ(out["answer"], c.answer);
    EXPECT_EQ(out.contains("log"), c.log != nullptr);
    if (c.log != nullptr) {
      EXPECT_EQ(out["log"], c.log);
    }
  }
}

// A line belongs to the latest message sent before it was written, also
// when converter-sim reads it only after the next message's notice.
TEST(ConverterSimStory, LogLinesGoToTheMessageSentBeforeThem) {
  struct Case {
    const char* name;
    std::vector<std::string> linesBeforeSecond;  // read at the second "sending" notice
    std::vector<std::string> linesAfterSecond;   // read at the outcome notice
    const char* answer;
  } cases[] = {
      // The second message was refused at once (closed), before its notice was read.
      {"both read together",
       {"2026-12-15 10:00:01.000 [error] plugin read timout, len:0, err:i/o timeout",
        "2026-12-15 10:00:01.300 [error] plugin read timout, len:0, err:EOF"},
       {},
       "closed"},
      // The second message found no connection, which the client pair does not log.
      {"silence, then no connection",
       {"2026-12-15 10:00:01.000 [error] plugin read timout, len:0, err:i/o timeout"},
       {},
       "link down"},
      {"each read after its own notice",
       {"2026-12-15 10:00:01.000 [error] plugin read timout, len:0, err:EOF"},
       {"2026-12-15 10:00:02.400 [error] plugin read timout, len:0, err:i/o timeout"},
       "silent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Story s;
    EventStory& story = s.get();
    const int id = story.NotifyStarted(Events({"ev"}));
    story.Notice(1, "frame", "2026-12-15 10:00:00.000");
    for (const auto& l : c.linesBeforeSecond) s.Log(l);
    // The second notice arrived at 01.350; it was written up to 100 ms earlier.
    story.Notice(1, "frame", "2026-12-15 10:00:01.250");
    for (const auto& l : c.linesAfterSecond) s.Log(l);
    story.Notice(4, kMaxRetry, "2026-12-15 10:00:02.500");
    story.NotifyEnded(id, Reply({{"ev", 3}}, kMaxRetry), "", false);
    EXPECT_EQ(s.Of("ev")["answer"], c.answer);
    EXPECT_EQ(s.Of("ev")["sent"], 2);
  }
}

TEST(ConverterSimStory, LocalLogTimeIsTheLogsStampForm) {
  const std::string text = LocalLogTime(std::chrono::system_clock::now());
  ASSERT_EQ(text.size(), 23u);
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[10], ' ');
  EXPECT_EQ(text[19], '.');
}

TEST(ConverterSimStory, EventsWithoutAResultAndCallsWithoutAReply) {
  Story s;
  EventStory& story = s.get();
  // The plugin stopped while ev-2 waited for its answer: ev-2 and ev-3 come
  // back without a result; ev-2 had a message out.
  int id = story.NotifyStarted(Events({"ev-1", "ev-2", "ev-3"}));
  story.Notice(1, "frame", kAnyTime);
  story.Notice(2, "ACK", kAnyTime);
  story.Notice(3, "-", kAnyTime);
  story.Notice(1, "frame", kAnyTime);
  s.Log("t [error] plugin read timout, len:0, err:i/o timeout");
  story.NotifyEnded(id, Reply({{"ev-1", 1}, {"ev-2", 0}, {"ev-3", 0}}), "", false);
  EXPECT_EQ(s.Of("ev-2")["result"], "no result");
  EXPECT_TRUE(s.Of("ev-2")["status"].is_null());
  EXPECT_EQ(s.Of("ev-2")["answer"], "silent");
  EXPECT_EQ(s.Of("ev-3")["answer"], "none");

  // Handed in again: ev-2 is forwarded now, ev-3 in a call that never
  // returned (converter-sim stopped waiting).
  id = story.NotifyStarted(Events({"ev-2", "ev-3"}));
  story.Notice(1, "frame", kAnyTime);
  story.Notice(2, "ACK", kAnyTime);
  story.Notice(3, "-", kAnyTime);
  story.Notice(1, "frame", kAnyTime);
  story.NotifyEnded(id, "", "", true);
  EXPECT_EQ(s.Of("ev-2")["result"], "forwarded");
  EXPECT_EQ(s.Of("ev-2")["status"], 1);
  EXPECT_EQ(s.Of("ev-2")["answer"], "ack");
  EXPECT_EQ(s.Of("ev-2")["deliveries"], 2);
  EXPECT_EQ(s.Of("ev-2")["sent"], 2);
  EXPECT_EQ(s.Of("ev-3")["result"], "no reply");
  EXPECT_EQ(s.Of("ev-3")["answer"], "link down");
  EXPECT_TRUE(story.AnyEventUnforwarded());
}

TEST(ConverterSimStory, ForwardedEverywhereMeansNothingUnforwarded) {
  Story s;
  EventStory& story = s.get();
  const int id = story.NotifyStarted(Events({"ev"}));
  story.Notice(1, "frame", kAnyTime);
  story.Notice(2, "ACK", kAnyTime);
  story.Notice(3, "-", kAnyTime);
  story.NotifyEnded(id, Reply({{"ev", 1}}), "", false);
  EXPECT_FALSE(story.AnyEventUnforwarded());
  // A call that fails outright leaves its events without a reply.
  const int bad = story.NotifyStarted(Events({"other"}));
  story.NotifyEnded(bad, "", "Unmarshal EventList fail", false);
  EXPECT_EQ(s.Of("other")["result"], "no reply");
  EXPECT_TRUE(story.AnyEventUnforwarded());
}

TEST(ConverterSimStory, NoticesOfCallsRunningTogetherAreNotGuessed) {
  Story s;
  EventStory& story = s.get();
  const int a = story.NotifyStarted(Events({"a"}));
  const int b = story.NotifyStarted(Events({"b"}));
  story.Notice(1, "frame", kAnyTime);
  story.Notice(2, "ACK", kAnyTime);
  story.Notice(3, "-", kAnyTime);
  story.NotifyEnded(a, Reply({{"a", 1}}), "", false);
  story.NotifyEnded(b, Reply({{"b", 0}}), "", false);
  EXPECT_EQ(s.Of("a")["answer"], "unknown");
  EXPECT_EQ(s.Of("a")["result"], "forwarded");
  EXPECT_EQ(s.Of("b")["answer"], "unknown");
  // One call at a time again: told as before.
  const int c = story.NotifyStarted(Events({"c"}));
  story.Notice(1, "frame", kAnyTime);
  story.Notice(2, "ACK", kAnyTime);
  story.Notice(3, "-", kAnyTime);
  story.NotifyEnded(c, Reply({{"c", 1}}), "", false);
  EXPECT_EQ(s.Of("c")["answer"], "ack");
}

// A two-step alarm: its picture goes out from the media worker between the
// calls, and a later delivery reports the outcome.
TEST(ConverterSimStory, MessagesBetweenCallsGoToTheirDevicesNextOutcome) {
  Story s;
  EventStory& story = s.get();
  int id = story.NotifyStarted(Events({"ev"}));
  story.NotifyEnded(id, Reply({{"ev", 0}}), "", false);  // waits for its picture
  story.Notice(1, "media packet", kAnyTime, "OTHER");
  story.Notice(1, "media packet", kAnyTime, "ABCD");
  story.Notice(2, "Ack", kAnyTime, "ABCD");
  id = story.NotifyStarted(Events({"ev"}));
  story.Notice(3, "-", kAnyTime, "ABCD");
  story.NotifyEnded(id, Reply({{"ev", 1}}), "", false);
  EXPECT_EQ(s.Of("ev")["answer"], "ack");
  EXPECT_EQ(s.Of("ev")["sent"], 1);
  EXPECT_EQ(s.Of("ev")["deliveries"], 2);
}

TEST(ConverterSimStory, OutcomesThatDoNotMatchTheNoticesAreNotGuessed) {
  Story s;
  EventStory& story = s.get();
  // Two results but one outcome notice (a notice from elsewhere was missing).
  const int id = story.NotifyStarted(Events({"a", "b"}));
  story.Notice(1, "frame", kAnyTime);
  story.Notice(2, "ACK", kAnyTime);
  story.Notice(3, "-", kAnyTime);
  story.NotifyEnded(id, Reply({{"a", 1}, {"b", 1}}), "", false);
  EXPECT_EQ(s.Of("a")["answer"], "unknown");
  EXPECT_EQ(s.Of("b")["answer"], "unknown");
  EXPECT_EQ(s.Of("b")["result"], "forwarded");
}

class ScratchDir {
 public:
  ScratchDir() : path_(fs::temp_directory_path() / ("story_log_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" + std::to_string(reinterpret_cast<uintptr_t>(this)))) {
    fs::remove_all(path_);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void Append(const std::string& name, const std::string& text) {
    fs::create_directories(path_);
    std::ofstream(path_ / name, std::ios::app | std::ios::binary) << text;
  }

 private:
  fs::path path_;
};

TEST(ConverterSimStory, TheLogFollowerReadsWhatIsAppendedFromTheNewestFile) {
  ScratchDir dir;
  dir.Append("error_2026-12-14.log", "old line\n");
  dir.Append("slow_2026-12-15.log", "slow line\n");
  ErrorLogFollower follower(dir.path());
  EXPECT_TRUE(follower.found());
  EXPECT_TRUE(follower.Poll().empty());  // written before the run

  dir.Append("error_2026-12-14.log", "first\nsecond, half");
  EXPECT_EQ(follower.Poll(), std::vector<std::string>{"first"});
  dir.Append("error_2026-12-14.log", " done\n");
  EXPECT_EQ(follower.Poll(), std::vector<std::string>{"second, half done"});
  // Midnight: the rest of the old file, then the new day's.
  dir.Append("error_2026-12-14.log", "last of the day\n");
  dir.Append("error_2026-12-15.log", "new day\n");
  EXPECT_EQ(follower.Poll(), (std::vector<std::string>{"last of the day", "new day"}));
  EXPECT_TRUE(follower.Poll().empty());
}

TEST(ConverterSimStory, TheLogFollowerWaitsForALogThatIsNotThereYet) {
  ScratchDir dir;
  ErrorLogFollower follower(dir.path());
  EXPECT_FALSE(follower.found());
  EXPECT_TRUE(follower.Poll().empty());
  dir.Append("error_2026-12-15.log", "plugin started\n");
  EXPECT_EQ(follower.Poll(), std::vector<std::string>{"plugin started"});
  EXPECT_TRUE(follower.found());
}

}  // namespace
}  // namespace sim
