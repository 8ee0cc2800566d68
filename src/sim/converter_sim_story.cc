#include "sim/converter_sim_story.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#include "platform/calendar.h"

namespace sim {
namespace {

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The time stamp a log line starts with ("2026-12-15 14:46:22.098"), or empty.
std::string_view StampOf(std::string_view line) {
  constexpr size_t kSize = 23;
  if (line.size() < kSize || line[4] != '-' || line[10] != ' ' || line[19] != '.') return {};
  return line.substr(0, kSize);
}

// A read or write that gave up because its time limit passed.
bool IsTimeoutText(std::string_view line) { return Contains(line, "timeout") || Contains(line, "timed out"); }

}  // namespace

std::string LocalLogTime(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  (void)platform::ToLocalTime(seconds, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

std::string_view AnswerKindText(AnswerKind kind) {
  switch (kind) {
    case AnswerKind::kNone: return "none";
    case AnswerKind::kAck: return "ack";
    case AnswerKind::kNak: return "nak";
    case AnswerKind::kSilent: return "silent";
    case AnswerKind::kClosed: return "closed";
    case AnswerKind::kLinkDown: return "link down";
    case AnswerKind::kNoAnswer: return "no answer";
    case AnswerKind::kUnknown: return "unknown";
  }
  return "unknown";
}

std::optional<AnswerKind> LinkFailureOf(std::string_view logLine) {
  const std::string_view line = TrimRight(logLine);
  // A read that came back empty: "plugin read timout, len:0, err:i/o timeout"
  // (TCP client), "TCPCon read timout, ..." (server), "plugin read timout"
  // (serial, after its read limit). The error text tells a time-out from a
  // closed or reset connection ("err:EOF", "err:Connection reset by peer").
  if (Contains(line, "read timout, len:")) {
    return IsTimeoutText(line.substr(line.find("read timout, len:") + 17)) ? AnswerKind::kSilent
                                                                           : AnswerKind::kClosed;
  }
  if (EndsWith(line, "plugin read timout")) return AnswerKind::kSilent;
  if (Contains(line, "plugin read fail, read err:")) return AnswerKind::kLinkDown;  // serial line failed
  // "plugin send fail, write err:..." (client and serial), "TCPCon send fail, write err:...".
  if (Contains(line, "send fail, write err:")) {
    return IsTimeoutText(line.substr(line.find("write err:"))) ? AnswerKind::kSilent : AnswerKind::kClosed;
  }
  // No connection or line to send on: a long connection that is gone, a
  // per-message connection that could not be opened, a link being reset or
  // stopped, a server without a CMS, a serial port that is not open.
  if (EndsWith(line, "] con closed") || EndsWith(line, " con closed") || line == "con closed") {
    return AnswerKind::kLinkDown;
  }
  if (Contains(line, "creat con err:") || Contains(line, "plugin send fail, con state:") ||
      Contains(line, "plugin send fail, ConnectionsMap is NULL") || Contains(line, "serial closed, not Flush")) {
    return AnswerKind::kLinkDown;
  }
  return std::nullopt;
}

ErrorLogFollower::ErrorLogFollower(std::filesystem::path dir) : dir_(std::move(dir)) {
  // What is there already was written before this run.
  std::vector<std::string> skipped;
  ReadNew(&skipped);
}

std::vector<std::string> ErrorLogFollower::Poll() {
  std::vector<std::string> lines;
  ReadNew(&lines);
  return lines;
}

void ErrorLogFollower::ReadNew(std::vector<std::string>* lines) {
  std::error_code ec;
  std::filesystem::path newest;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("error", 0) == 0 && EndsWith(name, ".log") && (newest.empty() || it->path() > newest)) {
      newest = it->path();
    }
  }
  auto readFrom = [&](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += chunk.size();
    partial_ += chunk;
    size_t start = 0;
    for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
      lines->push_back(partial_.substr(start, end - start));
    }
    partial_.erase(0, start);
  };
  if (!file_.empty()) readFrom(file_);
  if (!newest.empty() && newest != file_) {
    // A new day's file (or the first one): its lines are all new, except at
    // construction, where `lines` is thrown away anyway.
    file_ = newest;
    offset_ = 0;
    partial_.clear();
    readFrom(file_);
  }
}

EventStory::EventStory(LogPoll pollLog, LogReadable logReadable)
    : pollLog_(std::move(pollLog)), logReadable_(std::move(logReadable)) {}

void EventStory::AddLines(Segment& segment, const std::vector<std::string>& lines) {
  if (segment.attempts.empty() || segment.attempts.back().answered) return;
  auto& to = segment.attempts.back().lines;
  to.insert(to.end(), lines.begin(), lines.end());
}

void EventStory::Place(Segment& segment, int64_t status, const std::string& content, const std::string& since,
                       std::vector<std::string> lines) {
  // Lines from before this notice belong to the message before it.
  std::vector<std::string> before;
  std::vector<std::string> after;
  for (std::string& line : lines) {
    const std::string_view stamp = StampOf(line);
    (status == 1 && !stamp.empty() && stamp >= since ? after : before).push_back(std::move(line));
  }
  AddLines(segment, before);
  switch (status) {
    case 1:
      segment.attempts.push_back(Attempt{false, std::move(after)});
      break;
    case 2:
      if (segment.attempts.empty()) segment.attempts.push_back(Attempt{});
      segment.attempts.back().answered = true;
      break;
    case 3:
    case 4:
      segment.finalStatus = status;
      segment.finalContent = content;
      break;
    default:
      break;
  }
}

int EventStory::NotifyStarted(const std::string& argument) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> lines = pollLog_ ? pollLog_() : std::vector<std::string>{};
  if (calls_.size() == 1) AddLines(calls_.begin()->second.segments.back(), lines);
  const int id = nextId_++;
  const nlohmann::json events = nlohmann::json::parse(argument, nullptr, false);
  if (!events.is_array()) return id;
  Call call;
  for (const auto& e : events) {
    auto text = [&e](const char* name) {
      return e.is_object() && e.contains(name) && e[name].is_string() ? e[name].get<std::string>() : std::string();
    };
    call.keys.push_back(text("key"));
    call.deviceIds.push_back(text("deviceId"));
  }
  for (auto& [other, running] : calls_) running.ambiguous = true;
  call.ambiguous = !calls_.empty();
  calls_.emplace(id, std::move(call));
  return id;
}

void EventStory::Notice(int64_t status, const std::string& content, const std::string& since,
                        const std::string& deviceId) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> lines = pollLog_ ? pollLog_() : std::vector<std::string>{};
  if (calls_.empty()) {
    // Between calls: a media worker's messages, kept for the device.
    if (status == 1 || status == 2) Place(between_[deviceId], status, content, since, std::move(lines));
    return;
  }
  if (calls_.size() > 1) {
    // Notices while several calls run cannot be placed.
    for (auto& [id, call] : calls_) call.ambiguous = true;
    return;
  }
  Call& call = calls_.begin()->second;
  Place(call.segments.back(), status, content, since, std::move(lines));
  if (status == 3 || status == 4) call.segments.push_back(Segment{});
}

AnswerKind EventStory::KindOf(const Segment& segment, std::string* logLine) const {
  if (segment.attempts.empty()) return AnswerKind::kNone;
  const Attempt& last = segment.attempts.back();
  if (last.answered) return segment.finalStatus == 3 ? AnswerKind::kAck : AnswerKind::kNak;
  // The first failure after the message is its exchange's: the link is
  // held for the exchange, and what fails later (a heartbeat on the
  // connection the failure made the plugin drop) comes after it.
  for (const std::string& line : last.lines) {
    if (auto kind = LinkFailureOf(line)) {
      *logLine = line;
      return *kind;
    }
  }
  // The pair of network clients refuses a message without a log line when
  // neither receiver is connected.
  return logReadable_ && logReadable_() ? AnswerKind::kLinkDown : AnswerKind::kNoAnswer;
}

void EventStory::Record(const std::string& key, const Segment* segment, std::optional<int64_t> status,
                        std::string result, std::string reason, bool ambiguous) {
  if (key.empty()) return;
  if (!outcomes_.count(key)) order_.push_back(key);
  Outcome& out = outcomes_[key];
  out.status = status;
  out.result = std::move(result);
  out.reason = std::move(reason);
  ++out.deliveries;
  if (ambiguous) {
    out.answer = AnswerKind::kUnknown;
    out.logLine.clear();
    return;
  }
  if (segment == nullptr || segment->attempts.empty()) return;  // keeps what an earlier delivery saw
  out.sent += static_cast<int64_t>(segment->attempts.size());
  out.logLine.clear();
  out.answer = KindOf(*segment, &out.logLine);
}

void EventStory::NotifyEnded(int id, const std::string& reply, const std::string& error, bool timedOut) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> lines = pollLog_ ? pollLog_() : std::vector<std::string>{};
  auto found = calls_.find(id);
  if (found == calls_.end()) return;
  Call call = std::move(found->second);
  calls_.erase(found);
  AddLines(call.segments.back(), lines);
  if (calls_.size() == 1) AddLines(calls_.begin()->second.segments.back(), lines);

  // The closed segments, in order, belong to the events that got a result;
  // the open one to the event that was being handled when the call ended.
  std::vector<const Segment*> closed;
  for (size_t i = 0; i + 1 < call.segments.size(); ++i) closed.push_back(&call.segments[i]);
  const Segment* open = &call.segments.back();

  const nlohmann::json events = nlohmann::json::parse(reply, nullptr, false);
  const bool replied = error.empty() && !timedOut && events.is_array() && events.size() == call.keys.size();
  if (!replied) {
    // No reply: what the notices say is all there is. Events whose outcome
    // notice came take it; the next one was in hand; the rest were not reached.
    const std::string result = "no reply";
    for (size_t i = 0; i < call.keys.size(); ++i) {
      if (i < closed.size()) {
        const bool forwarded = closed[i]->finalStatus == 3;
        Record(call.keys[i], closed[i], forwarded ? 1 : 3, forwarded ? "forwarded" : "not forwarded",
               forwarded ? "" : closed[i]->finalContent, call.ambiguous);
      } else {
        Record(call.keys[i], i == closed.size() ? open : nullptr, std::nullopt, result, "", call.ambiguous);
      }
    }
    return;
  }

  size_t next = 0;
  bool openTaken = false;
  size_t withResult = 0;
  for (const auto& e : events) {
    const int64_t status = e.is_object() && e.contains("status") && e["status"].is_number_integer()
                               ? e["status"].get<int64_t>()
                               : 0;
    if (status == 1 || status == 3) ++withResult;
  }
  const bool matched = withResult == closed.size();
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    const int64_t status = e.is_object() && e.contains("status") && e["status"].is_number_integer()
                               ? e["status"].get<int64_t>()
                               : 0;
    const std::string reason =
        e.is_object() && e.contains("reason") && e["reason"].is_string() ? e["reason"].get<std::string>() : "";
    const Segment* segment = nullptr;
    std::string result;
    Segment withBetween;
    if (status == 1 || status == 3) {
      if (next < closed.size()) segment = closed[next++];
      result = status == 1 ? "forwarded" : "not forwarded";
      // Its messages went out between calls (its picture, from the media worker).
      auto between = between_.find(call.deviceIds[i]);
      if (segment != nullptr && segment->attempts.empty() && between != between_.end()) {
        withBetween = std::move(between->second);
        withBetween.finalStatus = segment->finalStatus;
        withBetween.finalContent = segment->finalContent;
        between_.erase(between);
        segment = &withBetween;
      }
    } else {
      if (!openTaken && next == closed.size()) {
        segment = open;
        openTaken = true;
      }
      result = "no result";
    }
    Record(call.keys[i], segment, status == 0 ? std::nullopt : std::optional<int64_t>(status), result, reason,
           call.ambiguous || !matched);
  }
}

std::vector<nlohmann::ordered_json> EventStory::Summaries() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<nlohmann::ordered_json> out;
  for (const std::string& key : order_) {
    const Outcome& o = outcomes_.at(key);
    nlohmann::ordered_json line;
    line["key"] = key;
    line["status"] = o.status ? nlohmann::ordered_json(*o.status) : nlohmann::ordered_json(nullptr);
    line["result"] = o.result;
    line["reason"] = o.reason;
    line["answer"] = AnswerKindText(o.answer);
    line["sent"] = o.sent;
    line["deliveries"] = o.deliveries;
    if (!o.logLine.empty()) line["log"] = o.logLine;
    out.push_back(std::move(line));
  }
  return out;
}

bool EventStory::AnyEventUnforwarded() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::any_of(outcomes_.begin(), outcomes_.end(),
                     [](const auto& entry) { return entry.second.result != "forwarded"; });
}

}  // namespace sim
