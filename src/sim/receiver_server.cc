/*
 * Runs a receiver over one of three transports: a single poll thread serving every accepted TCP
 * connection, a loop that dials out and serves one connection at a time, or a serial line that is
 * reopened after each failure. Each connection gets a ReceiverSession built with the protocol's
 * splitter. Decide turns each piece the splitter cut into an answer mode and delay: it parses,
 * checks, takes the next script turn, counts and reports. Start checks the options against the
 * protocol's features before any thread exists. Stop sets stopping_, which every loop polls, and
 * joins the threads. mu_ guards script state and reportMu_ keeps report calls apart.
 */
#include "sim/receiver_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

#include "common/clock.h"
#include "common/local_time.h"
#include "platform/serial_port.h"
#include "platform/socket.h"

namespace sim {
namespace {

// Case does not matter: "Even" and "EVEN" both give kEven; any other text leaves *parity unchanged
// and returns false.
bool ParseParity(std::string_view text, platform::Parity* parity) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  if (lower == "none") *parity = platform::Parity::kNone;
  else if (lower == "odd") *parity = platform::Parity::kOdd;
  else if (lower == "even") *parity = platform::Parity::kEven;
  else if (lower == "mark") *parity = platform::Parity::kMark;
  else if (lower == "space") *parity = platform::Parity::kSpace;
  else return false;
  return true;
}

// The port settings of `line`; false for an unknown parity text.
bool SettingsOf(const SerialLine& line, platform::SerialSettings* settings) {
  settings->baudRate = line.baudRate;
  settings->dataBits = line.dataBits;
  // Any value other than 2 gives one stop bit.
  settings->stopBits = line.stopBits == 2 ? platform::StopBits::kTwo : platform::StopBits::kOne;
  return ParseParity(line.parity, &settings->parity);
}

// A pause between two dials, and between a failed line and its reopening.
constexpr int kRetryMs = 500;
// The longest wait for sockets between two looks at the time (delays, quiet
// seconds; the test clock moves without waking any wait) and at Stop.
constexpr int kPollMs = 100;
// The most bytes read from one connection at a time.
constexpr size_t kReadBytes = 64 * 1024;
// The most connections taken from the listener's queue at a time, so that a
// burst of new ones does not hold up those being served.
constexpr int kAcceptBurst = 64;
// A listener that cannot accept (no descriptors left) is left alone this long.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(200);

// The script the options ask for: their own, or the one of the shorthand.
AnswerScript ScriptOf(const ReceiverOptions& o) {
  // An explicit script wins over the shorthand answer and answerAfter.
  return o.script.empty() ? ShorthandScript(o.answer, o.answerAfter) : o.script;
}

}  // namespace

// cursor_ and scriptSteps_ are built from the same script; the step count lets NextTurn tell a
// one-step script from a longer one.
ReceiverServer::ReceiverServer(ReceiverOptions options, ReceiverProtocol& protocol, Report report,
                               StatsReport stats)
    : options_(std::move(options)),
      protocol_(protocol),
      report_(std::move(report)),
      stats_(std::move(stats)),
      clock_(options_.clock != nullptr ? *options_.clock : common::SystemClock()),
      cursor_(ScriptOf(options_)),
      scriptSteps_(ScriptOf(options_).size()) {}

ReceiverServer::~ReceiverServer() { Stop(); }

// DUH is needed both by a script that uses it and by duhUnknown. An option the protocol cannot
// honour fails the start with a reason instead of being ignored.
bool CheckFeatures(const ReceiverOptions& options, ProtocolFeatures features, std::string* error) {
  if (!features.duh && (ScriptUses(ScriptOf(options), AnswerMode::kDuh) || options.checks.duhUnknown)) {
    *error = "this protocol has no DUH answer";
    return false;
  }
  if (!features.encryption && options.checks.requireEncryption) {
    *error = "this protocol has no encryption to require";
    return false;
  }
  if (!features.stamps && options.checks.window.enabled) {
    *error = "this protocol's messages carry no time stamp to check";
    return false;
  }
  return true;
}

bool ReceiverServer::Start(std::string* error) {
  // Checked first, so no socket, port or thread is opened for options that cannot run.
  if (!CheckFeatures(options_, protocol_.Features(), error)) return false;
  stopping_ = false;
  // A fresh stop source, so a receiver that was stopped before can start again with a token on
  // which no stop has been requested.
  stopSource_ = std::stop_source();
  switch (options_.transport) {
    case Transport::kListen:
      if (!StartListening(error)) return false;
      break;
    case Transport::kConnect:
      // Only the connecting transport checks the port range here; for listening, ListenTcpOn
      // judges it.
      if (options_.port < 1 || options_.port > 65535) {
        *error = "bad port to connect to: " + std::to_string(options_.port);
        return false;
      }
      port_ = options_.port;
      serveThread_ = std::thread([this] { ConnectLoop(); });
      break;
    case Transport::kSerial: {
      platform::SerialSettings settings;
      if (!SettingsOf(options_.serial, &settings)) {
        *error = "bad parity: " + options_.serial.parity;
        return false;
      }
      std::unique_ptr<platform::SerialPort> line =
          platform::SerialPort::Open(options_.serial.path, settings, error);
      if (!line) {
        *error = options_.serial.path + ": " + *error;
        return false;
      }
      // The opened line moves into the thread; SerialLoop owns it from then on and reopens it.
      serveThread_ = std::thread([this, l = std::move(line)]() mutable { SerialLoop(std::move(l)); });
      break;
    }
  }
  // Set only once the serve thread exists, so Stop after a failed Start does nothing.
  started_ = true;
  // The stats thread runs only when both an interval and a stats callback are given.
  if (options_.statsEverySeconds > 0 && stats_) {
    statsThread_ = std::jthread([this, stop = stopSource_.get_token()] { StatsLoop(stop); });
  }
  return true;
}

bool ReceiverServer::StartListening(std::string* error) {
  platform::ListenFailure failure;
  platform::UniqueFd fd = platform::ListenTcpOn(options_.host, options_.port, &failure);
  if (!fd) {
    // An "address" failure means the host is not numeric; any other failure carries a system error
    // code.
    if (failure.step == "address") {
      *error = "bad listen address " + options_.host + ": not a numeric IP address";
    } else {
      *error = "listen on " + options_.host + ":" + std::to_string(options_.port) + ": " +
               platform::SystemErrorText(failure.code);
    }
    return false;
  }
  // port_ is read back from the bound socket, so it holds the port actually in use.
  port_ = platform::LocalPort(fd.Get());
  // The descriptor is kept as a raw int because the poll thread uses it until Stop; Stop closes it
  // after joining that thread.
  listenFd_ = fd.Release();
  serveThread_ = std::thread([this] { PollLoop(); });
  return true;
}

void ReceiverServer::Stop() {
  // A second Stop, or a Stop without Start, returns at once; the destructor relies on this.
  if (!started_) return;
  started_ = false;
  stopping_ = true;
  common::RequestStop(stopSource_);
  // The stats thread is joined first, then the serve thread; the listener is closed only once
  // nothing polls it.
  if (statsThread_.joinable()) statsThread_.join();
  // Every loop looks at `stopping_` within a fifth of a second (a dial within
  // its time limit).
  if (serveThread_.joinable()) serveThread_.join();
  platform::UniqueFd closing(listenFd_);  // -1 closes nothing
  listenFd_ = -1;
}

bool ReceiverServer::Pause(int ms) {
  // Sleeps in 50 ms steps so that Stop ends a pause within about 50 ms; Pause(500) is ten steps.
  // Returns false once stopping.
  for (int waited = 0; waited < ms && !stopping_; waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !stopping_;
}

// Used for dialed connections: takes ownership of fd, and reads wait at most 200 ms so the Serve
// loop keeps seeing stopping_.
void ReceiverServer::ServeAndClose(int fd) {
  platform::UniqueFd owned(fd);
  ++sessions_;
  Stream stream;
  stream.read = [fd](std::span<char> buffer) -> long {
    int rc = platform::WaitReadable(fd, 200);
    // A wait result of 0 is a time-out, passed on as no bytes; a receive of 0 (peer closed) or an
    // error becomes -1, which ends Serve.
    if (rc <= 0) return rc;
    std::string error;
    long n = platform::ReceiveSome(fd, buffer, &error);
    return n > 0 ? n : -1;
  };
  stream.write = [fd](std::string_view bytes) {
    std::string error;
    return platform::WriteAll(fd, bytes, &error);
  };
  // Asks only whether the peer has hung up, without waiting.
  stream.ended = [fd] { return platform::WaitListenerAndPeer(-1, fd, false, 0).peerEnded; };
  Serve(stream, platform::PeerAddressText(fd));
}

void ReceiverServer::ConnectLoop() {
  while (!stopping_) {
    std::string error;
    platform::UniqueFd con = platform::DialTcp(options_.host, options_.port, 2, &error);
    if (con) ServeAndClose(con.Release());
    // A pause after each dial, whether it failed or a connection was served, before dialing again.
    if (!Pause(kRetryMs)) return;
  }
}

void ReceiverServer::SerialLoop(std::unique_ptr<platform::SerialPort> line) {
  while (!stopping_) {
    if (line) {
      ++sessions_;
      // A raw pointer for the lambdas; `line` keeps ownership and outlives Serve.
      platform::SerialPort* port = line.get();
      Stream stream;
      stream.read = [port](std::span<char> buffer) -> long {
        std::string error;
        size_t n = port->Read(buffer, 200, &error);
        if (n > 0) return static_cast<long>(n);
        return error.empty() ? 0 : -1;  // a plain time-out, or the line failed
      };
      stream.write = [port](std::string_view bytes) {
        std::string error;
        return port->Write(bytes, &error);
      };
      Serve(stream, options_.serial.path);
      std::string ignored;
      (void)line->Close(&ignored);
      // Closed and reset so the loop below opens the line again.
      line.reset();
    }
    if (!Pause(kRetryMs)) return;
    // The line failed or was closed on purpose: open it again.
    platform::SerialSettings settings;
    (void)SettingsOf(options_.serial, &settings);  // checked by Start
    std::string error;
    // When opening fails, line stays null, so the next round only pauses and tries again.
    line = platform::SerialPort::Open(options_.serial.path, settings, &error);
  }
}

std::string ReceiverServer::ReportLine(const nlohmann::ordered_json& fields, std::string_view answer) {
  nlohmann::ordered_json line = fields;
  line["answer"] = std::string(answer);
  return JsonText(line);
}

std::string ReceiverServer::JsonText(const nlohmann::ordered_json& line) {
  // With the replace handler, invalid UTF-8 in peer-supplied text becomes replacement characters
  // instead of throwing.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ReceiverServer::SetAnswer(AnswerMode mode, int64_t answerAfter) {
  SetScript(ShorthandScript(mode, answerAfter));
}

void ReceiverServer::SetScript(AnswerScript script) {
  std::lock_guard lock(mu_);
  scriptSteps_ = script.size();
  // A new script restarts its cursor; the lock matters because Decide reads the cursor from
  // connection threads.
  cursor_ = ScriptCursor(std::move(script));
}

ScriptCursor::Turn ReceiverServer::NextTurn(bool* severalSteps) {
  std::lock_guard lock(mu_);
  // count_ grows once per message, under the same lock as the cursor step.
  ++count_;
  *severalSteps = scriptSteps_ > 1;
  return cursor_.Next();
}

nlohmann::ordered_json ReceiverServer::StatsLine(std::string_view why) const {
  nlohmann::ordered_json line;
  line["stats"] = std::string(why);
  line["time"] = common::FormatIsoLocalMs(clock_.NowUnixMs());
  const nlohmann::ordered_json counts = counters_.ToJson();
  // The counter keys follow "stats" and "time", in the order ToJson gives them.
  for (const auto& [key, value] : counts.items()) line[key] = value;
  return line;
}

void ReceiverServer::StatsLoop(std::stop_token stop) {
  // Reports on each interval; the loop ends once SleepFor returns false, which is how Stop's
  // request ends it.
  while (clock_.SleepFor(common::SaturatingSeconds(options_.statsEverySeconds), stop)) {
    stats_(StatsLine("periodic"));
  }
}

void ReceiverServer::PollLoop() {
  struct Connection {
    platform::UniqueFd fd;
    std::unique_ptr<ReceiverSession> session;
    bool ended = false;
  };
  std::vector<Connection> connections;
  std::vector<platform::PollSocket> polls;
  std::vector<char> buffer(kReadBytes);
  auto acceptAgainAt = std::chrono::steady_clock::time_point();
  while (!stopping_) {
    // What to wait for: new connections while accepting works, bytes from
    // every session that takes them, room for answers not yet written.
    polls.assign(1, platform::PollSocket{listenFd_, std::chrono::steady_clock::now() >= acceptAgainAt});
    int64_t due = std::numeric_limits<int64_t>::max();
    for (const Connection& c : connections) {
      polls.push_back({c.fd.Get(), c.session->WantsInput(), !c.session->Output().empty()});
      due = std::min(due, c.session->NextDueMs());
    }
    // The wait is cut short for the earliest delayed answer: due in 30 ms gives a 30 ms timeout,
    // already past gives 0, nothing due gives kPollMs.
    const int64_t untilDue = due - clock_.NowMonotonicMs();
    const int timeout = static_cast<int>(std::clamp<int64_t>(untilDue, 0, kPollMs));
    if (platform::PollSockets(polls, timeout) < 0) {
      // Not expected with valid descriptors; do not spin if it happens.
      (void)Pause(kPollMs);
      continue;
    }

    // Only connections that were polled are read; those accepted below in this round have no entry
    // in polls yet.
    const size_t polled = connections.size();
    for (size_t i = 0; i < polled; ++i) {
      Connection& c = connections[i];
      if (!polls[i + 1].readable) continue;
      std::string error;
      const long n = platform::ReceiveSome(c.fd.Get(), buffer, &error);
      // 0 (peer closed) or an error marks the connection ended; it is closed when connections are
      // partitioned below.
      if (n <= 0) {
        c.ended = true;
        continue;
      }
      c.session->Feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }

    for (int i = 0; polls[0].readable && i < kAcceptBurst; ++i) {
      std::string error;
      platform::UniqueFd fd = platform::AcceptWaiting(listenFd_, &error);
      if (!fd) {
        // An empty error means the queue is empty; a real error (such as no descriptors left)
        // stops accepting for kAcceptBackOff.
        if (!error.empty()) acceptAgainAt = std::chrono::steady_clock::now() + kAcceptBackOff;
        break;
      }
      // Over the limit, the accepted descriptor closes as fd leaves scope and counts as a refused
      // connection.
      if (connections.size() >= options_.maxConnections) {
        counters_.CountConnectionRefused();
        continue;  // closed here
      }
      ++sessions_;
      ++open_;
      counters_.CountConnectionOpened();
      const std::string peer = platform::PeerAddressText(fd.Get());
      // A new session is run in the same round below, before its first poll.
      connections.push_back({std::move(fd), std::make_unique<ReceiverSession>(static_cast<SessionHost&>(*this),
                                                                                  protocol_.NewSplitter(), peer)});
    }

    for (Connection& c : connections) {
      if (c.ended) continue;
      c.session->Run();
      std::string& out = c.session->Output();
      if (!out.empty()) {
        std::string error;
        // Sends only what the socket takes now; the rest stays in Output, and the next poll asks
        // for room to write it.
        const long n = platform::SendAvailable(c.fd.Get(), out, &error);
        if (n < 0) {
          c.ended = true;
          continue;
        }
        out.erase(0, static_cast<size_t>(n));
      }
      // A script's close: the answers to earlier messages went out as far
      // as the peer took them.
      if (c.session->Closing()) c.ended = true;
    }

    // partition moves ended connections to the back. It may reorder live ones, which does no harm
    // because polls is rebuilt every round.
    auto ended = std::partition(connections.begin(), connections.end(),
                                [](const Connection& c) { return !c.ended; });
    const auto closed = std::distance(ended, connections.end());
    for (auto it = ended; it != connections.end(); ++it) {
      it->session->End();
      counters_.CountConnectionClosed();
    }
    connections.erase(ended, connections.end());
    // What thousands of connections took comes back once they are gone.
    if (connections.empty() && connections.capacity() > 64) {
      // Swapping with empty vectors frees the storage that clear or erase would keep.
      std::vector<Connection>().swap(connections);
      std::vector<platform::PollSocket>().swap(polls);
    }
    // open_ drops only after End ran for each ended session and they were erased.
    open_ -= closed;  // once all they held is given back
  }
  // On stop, every remaining session is ended and counted as closed.
  for (Connection& c : connections) {
    c.session->End();
    counters_.CountConnectionClosed();
    --open_;
  }
}

// Serves one blocking stream until stop, end of stream, a failed write or a script's close; open_
// covers exactly the time the session lives.
void ReceiverServer::Serve(const Stream& stream, const std::string& peer) {
  ++open_;
  counters_.CountConnectionOpened();
  ReceiverSession session(*this, protocol_.NewSplitter(), peer);
  std::vector<char> buffer(kReadBytes);
  while (!stopping_) {
    if (session.WantsInput()) {
      // More than 0 is bytes, 0 a time-out, less than 0 the end of the stream.
      const long n = stream.read(buffer);
      if (n < 0) break;
      if (n > 0) session.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
    } else {
      // An answer waits for its delay: the stream is left unread meanwhile,
      // unless the peer has gone, which no answer reaches any more.
      if (stream.ended && stream.ended()) break;
      // A short sleep, so waiting for a delayed answer does not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    session.Run();
    std::string& out = session.Output();
    if (!out.empty()) {
      const bool written = stream.write(out);
      // Cleared whether or not the write worked: write sends all or fails, unlike the poll loop's
      // partial sends.
      out.clear();
      if (!written) break;
    }
    // Tested after writing, so the answers to earlier messages go out before the close.
    if (session.Closing()) break;
  }
  session.End();
  counters_.CountConnectionClosed();
  --open_;
}

nlohmann::ordered_json ReceiverServer::UnreadableFields(const std::string& peer,
                                                        const UnreadableBytes::Report& report) {
  nlohmann::ordered_json fields;
  fields["time"] = common::FormatIsoLocalMs(report.firstMs);
  fields["peer"] = peer;
  fields["kind"] = "unreadable";
  fields["bytes"] = report.bytes;
  fields["first_bytes"] = report.first;
  // looks_like is added only when the report names something.
  if (!report.looksLike.empty()) fields["looks_like"] = report.looksLike;
  return fields;
}

void ReceiverServer::ReportUnreadable(const std::string& peer, const UnreadableBytes::Report& report) {
  // Counted even when no report callback is set.
  counters_.CountUnreadable(report.bytes);
  if (!report_) return;
  const nlohmann::ordered_json fields = UnreadableFields(peer, report);
  // reportMu_ keeps report calls from different connections one at a time.
  std::lock_guard lock(reportMu_);
  report_(fields, "none");
}

Decision ReceiverServer::Decide(const std::string& peer, const Piece& piece, int64_t nowMs) {
  Decision decision;
  decision.message = protocol_.Parse(piece.bytes);
  const Received& message = *decision.message;
  MessageFacts facts = message.Facts();
  // A message the protocol calls unreadable without setting a fault gets kFaultFormat, so the
  // checks refuse it and the counters count it.
  if (!message.Readable() && facts.faults == 0) facts.faults = kFaultFormat;
  // For an oversized piece, the size sentence replaces the protocol's error text; UnreadableReason
  // prefers it.
  if (piece.kind == Piece::Kind::kOversized) {
    facts.faults |= kFaultOversized;
    facts.error = fmt::format(
        "the message is longer than {} bytes, the most this receiver reads; the rest of it is dropped",
        piece.limit);
  }
  // Floors negative times too: -1 ms gives (-1 - 999) / 1000 = -1 s, where plain division would
  // give 0.
  const int64_t nowUnix = nowMs >= 0 ? nowMs / 1000 : (nowMs - 999) / 1000;
  const Verdict verdict = CheckMessage(options_.checks, facts, nowUnix);
  bool severalSteps = false;
  // The script advances once per message, refused or not.
  const ScriptCursor::Turn turn = NextTurn(&severalSteps);
  // The script says whether and when to answer; a check that refuses the
  // message turns its ACK into a NAK (or DUH).
  AnswerMode mode = turn.answer;
  // Only an ACK gives way to the refusal's answer; a script's NAK, silence or close stands
  // whatever the checks say.
  if (mode == AnswerMode::kAck && verdict.refusal != Refusal::kNone) mode = verdict.answer;

  counters_.CountMessage(facts.kind, facts.faults);
  counters_.CountRefusal(verdict.refusal);
  counters_.CountAnswer(mode);

  if (report_) {
    nlohmann::ordered_json fields;
    fields["time"] = common::FormatIsoLocalMs(nowMs);
    fields["peer"] = peer;
    const nlohmann::ordered_json own = message.Fields();
    for (const auto& [key, value] : own.items()) fields[key] = value;
    if (!facts.events.empty()) {
      nlohmann::ordered_json decoded = nlohmann::ordered_json::array();
      for (const EventCode& e : facts.events) decoded.push_back(Describe(e));
      fields["decoded"] = std::move(decoded);
    }
    // The skew is reported only for a stamp that names a real time.
    if (facts.hasStamp && facts.stampValid) fields["stamp_skew_s"] = StampSkew(facts, nowUnix);
    if (verdict.refusal != Refusal::kNone) fields["refused"] = verdict.reason;
    if (severalSteps) fields["script_step"] = turn.step;
    if (turn.delayMs > 0) fields["delay_ms"] = turn.delayMs;
    std::lock_guard lock(reportMu_);
    report_(fields, ToText(mode));
  }
  // decision.message keeps the parsed message alive along with the mode and delay it returns.
  decision.mode = mode;
  decision.delayMs = turn.delayMs;
  return decision;
}

}  // namespace sim
