#pragma once
// What converter-sim tells about every event it handed to a plugin: how its
// last delivery ended (status, reason) and the last answer the CMS gave to
// the event's messages, as the plugin's notices show it.
//
// The notices carry no event key, so they are matched to events by order: a
// Notify call handles its events one after the other, every event that gets
// a result ends with exactly one "forwarded" or "not forwarded" notice, and
// the "sending" and "reply" notices before it belong to it. This holds while
// one Notify call runs at a time; notices that arrive while several run
// cannot be told apart, and their events' answer is "unknown". Notices
// written between calls (a media worker sending an alarm's picture) are kept
// by device and go to the next event of that device that comes back with an
// outcome but without messages of its own.
//
// A message that got a "reply" notice was answered: the answer was an
// acknowledgement when the event was reported forwarded right after it, and
// a refusal ("nak") otherwise. A message without a reply was not answered;
// the plugin's error log says why (its link writes one line for each failed
// exchange), and LinkFailureOf reads that line: "silent", "closed" or
// "link down" (the first such line after the message: later ones may be a
// heartbeat's on a connection the plugin has dropped). Without such a line the link was down before the message
// could go out (the pair of network clients writes nothing then), unless the
// log could not be read at all ("no answer"). A log line belongs to the
// latest "sending" notice written before it: its time stamp is compared with
// the time the notice arrived, less a margin for the notice's way through the
// pipe (a plugin pauses at least 200 ms after a failed exchange before it
// sends again, so the previous message's line is older than that).
//
// Thread safety: EventStory may be used from any thread (one mutex); the log
// poll it is given runs under that mutex. ErrorLogFollower is used by one
// thread at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

enum class AnswerKind {
  kNone,      // no message of the event went out
  kAck,       // answered, and the event was reported forwarded on it
  kNak,       // answered, but not with an acknowledgement
  kSilent,    // no answer within the response time-out
  kClosed,    // the CMS closed or reset the connection instead of answering
  kLinkDown,  // there was no connection (or line) to send it on
  kNoAnswer,  // not answered, and the plugin's log did not say why
  kUnknown,   // notices of several Notify calls ran together
};

// The margin LocalLogTime takes off a notice's arrival for Notice's `since`.
inline constexpr std::chrono::milliseconds kNoticeLag{100};
// `when` in local time as the plugins' log stamps its lines
// ("2026-12-15 14:46:22.098").
[[nodiscard]] std::string LocalLogTime(std::chrono::system_clock::time_point when);

// "none", "ack", "nak", "silent", "closed", "link down", "no answer", "unknown".
[[nodiscard]] std::string_view AnswerKindText(AnswerKind kind);

// The failure that one line of a plugin's error log reports for an exchange
// with the CMS, or nullopt when the line reports none.
[[nodiscard]] std::optional<AnswerKind> LinkFailureOf(std::string_view logLine);

// Follows a plugin's error log: the newest "error*.log" file in `dir` (the
// log rotates daily, and the date is part of the name). Lines written before
// the follower was made are skipped.
class ErrorLogFollower {
 public:
  explicit ErrorLogFollower(std::filesystem::path dir);
  // The complete lines appended since the last call (or since construction).
  [[nodiscard]] std::vector<std::string> Poll();
  // True once a log file has been found.
  [[nodiscard]] bool found() const { return !file_.empty(); }

 private:
  void ReadNew(std::vector<std::string>* lines);
  std::filesystem::path dir_;
  std::filesystem::path file_;
  uintmax_t offset_ = 0;
  std::string partial_;
};

class EventStory {
 public:
  // `pollLog` gives the log lines written since its last call; `logReadable`
  // tells whether the plugin's log could be read at all.
  using LogPoll = std::function<std::vector<std::string>()>;
  using LogReadable = std::function<bool()>;
  EventStory(LogPoll pollLog, LogReadable logReadable);

  // A Notify call with `argument` (the event list as JSON) begins; returns
  // the id that NotifyEnded takes. An argument that is not a list of events
  // is not followed (its events get no summary).
  int NotifyStarted(const std::string& argument);
  // A notice line: its "status" (1 sending, 2 reply, 3 forwarded, 4 not
  // forwarded), "content" and "deviceID". `since` is a local time text in
  // the log's form ("2026-12-15 14:46:22.098"): log lines stamped at or after
  // it belong to this notice's message, older ones to the message before.
  void Notice(int64_t status, const std::string& content, const std::string& since,
              const std::string& deviceId = "");
  // The call ended with `reply` (the events after handling) and `error`;
  // `timedOut` when converter-sim stopped waiting for it.
  void NotifyEnded(int id, const std::string& reply, const std::string& error, bool timedOut);

  // One line per event key, in the order the keys were first handed in:
  // {"key","status","result","reason","answer","sent","deliveries"} and, when
  // a log line told the answer, "log".
  [[nodiscard]] std::vector<nlohmann::ordered_json> Summaries() const;
  // True when some event's last delivery did not end forwarded.
  [[nodiscard]] bool AnyEventUnforwarded() const;

 private:
  struct Attempt {
    bool answered = false;
    std::vector<std::string> lines;  // log lines seen from its notice on
  };
  struct Segment {
    std::vector<Attempt> attempts;
    int64_t finalStatus = 0;  // 3 or 4 once the event's outcome notice came
    std::string finalContent;
  };
  struct Call {
    std::vector<std::string> keys;
    std::vector<std::string> deviceIds;
    std::vector<Segment> segments{Segment{}};  // the last one is open
    bool ambiguous = false;
    bool ended = false;
  };
  struct Outcome {
    std::optional<int64_t> status;
    std::string result;  // "forwarded", "not forwarded", "no result", "no reply"
    std::string reason;
    AnswerKind answer = AnswerKind::kNone;
    std::string logLine;
    int64_t sent = 0;
    int64_t deliveries = 0;
  };

  static void AddLines(Segment& segment, const std::vector<std::string>& lines);
  // Sorts a notice's `lines` into the open message of `segment` and, for a
  // "sending" notice, the new message it opens.
  static void Place(Segment& segment, int64_t status, const std::string& content, const std::string& since,
                    std::vector<std::string> lines);
  AnswerKind KindOf(const Segment& segment, std::string* logLine) const;
  void Record(const std::string& key, const Segment* segment, std::optional<int64_t> status,
              std::string result, std::string reason, bool ambiguous);

  mutable std::mutex mu_;
  LogPoll pollLog_;
  LogReadable logReadable_;
  int nextId_ = 0;
  std::map<int, Call> calls_;  // the calls in flight
  std::map<std::string, Segment> between_;  // messages outside any call, by device
  std::vector<std::string> order_;
  std::map<std::string, Outcome> outcomes_;
};

}  // namespace sim
