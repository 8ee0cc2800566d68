#include "sim/receiver_server.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "common/clock.h"
#include "common/local_time.h"
#include "platform/serial_port.h"
#include "platform/socket.h"

namespace sim {
namespace {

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
  settings->stopBits = line.stopBits == 2 ? platform::StopBits::kTwo : platform::StopBits::kOne;
  return ParseParity(line.parity, &settings->parity);
}

// A pause between two dials, and between a failed line and its reopening.
constexpr int kRetryMs = 500;

// The script the options ask for: their own, or the one of the shorthand.
AnswerScript ScriptOf(const ReceiverOptions& o) {
  return o.script.empty() ? ShorthandScript(o.answer, o.answerAfter) : o.script;
}

}  // namespace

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
  if (!CheckFeatures(options_, protocol_.Features(), error)) return false;
  stopping_ = false;
  stopSource_ = std::stop_source();
  switch (options_.transport) {
    case Transport::kListen:
      if (!StartListening(error)) return false;
      break;
    case Transport::kConnect:
      if (options_.port < 1 || options_.port > 65535) {
        *error = "bad port to connect to: " + std::to_string(options_.port);
        return false;
      }
      port_ = options_.port;
      acceptThread_ = std::thread([this] { ConnectLoop(); });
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
      acceptThread_ = std::thread([this, l = std::move(line)]() mutable { SerialLoop(std::move(l)); });
      break;
    }
  }
  started_ = true;
  if (options_.statsEverySeconds > 0 && stats_) {
    statsThread_ = std::jthread([this, stop = stopSource_.get_token()] { StatsLoop(stop); });
  }
  return true;
}

bool ReceiverServer::StartListening(std::string* error) {
  platform::ListenFailure failure;
  platform::UniqueFd fd = platform::ListenTcpOn(options_.host, options_.port, &failure);
  if (!fd) {
    if (failure.step == "address") {
      *error = "bad listen address " + options_.host + ": not a numeric IP address";
    } else {
      *error = "listen on " + options_.host + ":" + std::to_string(options_.port) + ": " +
               platform::SystemErrorText(failure.code);
    }
    return false;
  }
  port_ = platform::LocalPort(fd.Get());
  listenFd_ = fd.Release();
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void ReceiverServer::Stop() {
  if (!started_) return;
  started_ = false;
  stopping_ = true;
  stopSource_.request_stop();
  if (statsThread_.joinable()) statsThread_.join();
  if (listenFd_ >= 0) platform::ShutdownListener(listenFd_);
  {
    // A dialed connection is shut down here so that its loop ends at once.
    std::lock_guard lock(mu_);
    for (int fd : connFds_) platform::ShutdownConnection(fd);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : connFds_) platform::ShutdownConnection(fd);
    threads.swap(connThreads_);
  }
  for (auto& t : threads) t.join();
  platform::UniqueFd closing(listenFd_);  // -1 closes nothing
  listenFd_ = -1;
}

bool ReceiverServer::Pause(int ms) {
  for (int waited = 0; waited < ms && !stopping_; waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !stopping_;
}

void ReceiverServer::ServeAndClose(int fd) {
  ++sessions_;
  Stream stream;
  stream.read = [fd](std::span<char> buffer) -> long {
    int rc = platform::WaitReadable(fd, 200);
    if (rc <= 0) return rc;
    std::string error;
    long n = platform::ReceiveSome(fd, buffer, &error);
    return n > 0 ? n : -1;
  };
  stream.write = [fd](std::string_view bytes) {
    std::string error;
    return platform::WriteAll(fd, bytes, &error);
  };
  counters_.CountConnectionOpened();
  Serve(stream, platform::PeerAddressText(fd));
  counters_.CountConnectionClosed();
  std::lock_guard lock(mu_);
  connFds_.erase(std::remove(connFds_.begin(), connFds_.end(), fd), connFds_.end());
  platform::UniqueFd closing(fd);
}

void ReceiverServer::ConnectLoop() {
  while (!stopping_) {
    std::string error;
    platform::UniqueFd con = platform::DialTcp(options_.host, options_.port, 2, &error);
    if (con) {
      const int fd = con.Release();
      {
        std::lock_guard lock(mu_);
        if (stopping_) {
          platform::UniqueFd closing(fd);
          return;
        }
        connFds_.push_back(fd);
      }
      ServeAndClose(fd);
    }
    if (!Pause(kRetryMs)) return;
  }
}

void ReceiverServer::SerialLoop(std::unique_ptr<platform::SerialPort> line) {
  while (!stopping_) {
    if (line) {
      ++sessions_;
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
      counters_.CountConnectionOpened();
      Serve(stream, options_.serial.path);
      counters_.CountConnectionClosed();
      std::string ignored;
      (void)line->Close(&ignored);
      line.reset();
    }
    if (!Pause(kRetryMs)) return;
    // The line failed or was closed on purpose: open it again.
    platform::SerialSettings settings;
    (void)SettingsOf(options_.serial, &settings);  // checked by Start
    std::string error;
    line = platform::SerialPort::Open(options_.serial.path, settings, &error);
  }
}

std::string ReceiverServer::ReportLine(const nlohmann::ordered_json& fields, std::string_view answer) {
  nlohmann::ordered_json line = fields;
  line["answer"] = std::string(answer);
  return JsonText(line);
}

std::string ReceiverServer::JsonText(const nlohmann::ordered_json& line) {
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ReceiverServer::SetAnswer(AnswerMode mode, int64_t answerAfter) {
  SetScript(ShorthandScript(mode, answerAfter));
}

void ReceiverServer::SetScript(AnswerScript script) {
  std::lock_guard lock(mu_);
  scriptSteps_ = script.size();
  cursor_ = ScriptCursor(std::move(script));
}

ScriptCursor::Turn ReceiverServer::NextTurn(bool* severalSteps) {
  std::lock_guard lock(mu_);
  ++count_;
  *severalSteps = scriptSteps_ > 1;
  return cursor_.Next();
}

nlohmann::ordered_json ReceiverServer::StatsLine(std::string_view why) const {
  nlohmann::ordered_json line;
  line["stats"] = std::string(why);
  line["time"] = common::FormatIsoLocalMs(clock_.NowUnixMs());
  const nlohmann::ordered_json counts = counters_.ToJson();
  for (const auto& [key, value] : counts.items()) line[key] = value;
  return line;
}

void ReceiverServer::StatsLoop(std::stop_token stop) {
  while (clock_.SleepFor(common::SaturatingSeconds(options_.statsEverySeconds), stop)) {
    stats_(StatsLine("periodic"));
  }
}

void ReceiverServer::AcceptLoop() {
  while (!stopping_) {
    if (platform::WaitReadable(listenFd_, 200) <= 0) continue;
    std::string err;
    platform::UniqueFd conn = platform::Accept(listenFd_, &err);
    if (!conn) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    if (stopping_) return;  // `conn` closes here
    const int fd = conn.Release();
    connFds_.push_back(fd);
    connThreads_.emplace_back([this, fd] { ServeAndClose(fd); });
  }
}

void ReceiverServer::Serve(const Stream& stream, const std::string& peer) {
  std::unique_ptr<Splitter> splitter = protocol_.NewSplitter();
  char buffer[4096];
  bool open = true;
  while (open && !stopping_) {
    long n = stream.read(buffer);
    if (n == 0) continue;
    if (n < 0) break;
    // Every message these bytes complete arrived now.
    const int64_t nowMs = clock_.NowUnixMs();
    for (const std::string& raw : splitter->Add(std::string_view(buffer, static_cast<size_t>(n)))) {
      if (!Handle(stream, peer, raw, nowMs)) {
        open = false;
        break;
      }
    }
  }
}

bool ReceiverServer::Handle(const Stream& stream, const std::string& peer, std::string_view raw,
                            int64_t nowMs) {
  std::unique_ptr<Received> message = protocol_.Parse(raw);
  MessageFacts facts = message->Facts();
  if (!message->Readable() && facts.faults == 0) facts.faults = kFaultFormat;
  const int64_t nowUnix = nowMs >= 0 ? nowMs / 1000 : (nowMs - 999) / 1000;
  const Verdict verdict = CheckMessage(options_.checks, facts, nowUnix);
  bool severalSteps = false;
  const ScriptCursor::Turn turn = NextTurn(&severalSteps);
  // The script says whether and when to answer; a check that refuses the
  // message turns its ACK into a NAK (or DUH).
  AnswerMode mode = turn.answer;
  if (mode == AnswerMode::kAck && verdict.refusal != Refusal::kNone) mode = verdict.answer;

  counters_.CountMessage(facts.kind, facts.faults);
  counters_.CountRefusal(verdict.refusal);
  counters_.CountAnswer(mode);

  if (report_) {
    nlohmann::ordered_json fields;
    fields["time"] = common::FormatIsoLocalMs(nowMs);
    fields["peer"] = peer;
    const nlohmann::ordered_json own = message->Fields();
    for (const auto& [key, value] : own.items()) fields[key] = value;
    if (!facts.events.empty()) {
      nlohmann::ordered_json decoded = nlohmann::ordered_json::array();
      for (const EventCode& e : facts.events) decoded.push_back(Describe(e));
      fields["decoded"] = std::move(decoded);
    }
    if (facts.hasStamp && facts.stampValid) fields["stamp_skew_s"] = StampSkew(facts, nowUnix);
    if (verdict.refusal != Refusal::kNone) fields["refused"] = verdict.reason;
    if (severalSteps) fields["script_step"] = turn.step;
    if (turn.delayMs > 0) fields["delay_ms"] = turn.delayMs;
    std::lock_guard lock(reportMu_);
    report_(fields, ToText(mode));
  }

  if (turn.delayMs > 0 &&
      !clock_.SleepFor(std::chrono::milliseconds(turn.delayMs), stopSource_.get_token())) {
    return false;  // stopped while waiting
  }
  if (mode == AnswerMode::kClose) return false;
  if (mode == AnswerMode::kSilent) return true;
  // An answer that carries a time (the DC-09 NAK) carries the time it is sent.
  const std::string answer = message->Answer(mode, clock_.NowUnix());
  return answer.empty() || stream.write(answer);
}

}  // namespace sim
