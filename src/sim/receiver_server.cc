#include "sim/receiver_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>

#include "common/clock.h"
#include "common/local_time.h"
#include "platform/serial_port.h"
#include "platform/socket.h"

namespace sim {
namespace {

bool WriteAll(int fd, std::string_view bytes, bool socket) {
  while (!bytes.empty()) {
    ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                       : ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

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
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string port = std::to_string(options_.port);
  int rc = ::getaddrinfo(options_.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    *error = "bad listen address " + options_.host + ": " + gai_strerror(rc);
    return false;
  }
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    ::freeaddrinfo(found);
    return false;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
    *error = "listen on " + options_.host + ":" + port + ": " + std::strerror(errno);
    ::close(fd);
    ::freeaddrinfo(found);
    return false;
  }
  ::freeaddrinfo(found);
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = bound.ss_family == AF_INET6
              ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listenFd_ = fd;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void ReceiverServer::Stop() {
  if (!started_) return;
  started_ = false;
  stopping_ = true;
  stopSource_.request_stop();
  if (statsThread_.joinable()) statsThread_.join();
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  {
    // A dialed connection is shut down here so that its loop ends at once.
    std::lock_guard lock(mu_);
    for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connThreads_);
  }
  for (auto& t : threads) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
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
  counters_.CountConnectionOpened();
  Serve(fd, true, platform::PeerAddressText(fd));
  counters_.CountConnectionClosed();
  std::lock_guard lock(mu_);
  connFds_.erase(std::remove(connFds_.begin(), connFds_.end(), fd), connFds_.end());
  ::close(fd);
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
          ::close(fd);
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
      counters_.CountConnectionOpened();
      Serve(line->Fd(), false, options_.serial.path);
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
    pollfd p{listenFd_, POLLIN, 0};
    int rc = ::poll(&p, 1, 200);
    if (rc <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    connFds_.push_back(fd);
    connThreads_.emplace_back([this, fd] { ServeAndClose(fd); });
  }
}

void ReceiverServer::Serve(int fd, bool socket, const std::string& peer) {
  std::unique_ptr<Splitter> splitter = protocol_.NewSplitter();
  char buffer[4096];
  bool open = true;
  while (open && !stopping_) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 200);
    if (rc == 0) continue;
    if (rc < 0 && errno == EINTR) continue;
    if (rc > 0 && !(p.revents & POLLIN)) break;  // hang-up or error without data
    ssize_t n = rc < 0 ? -1 : ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Every message these bytes complete arrived now.
    const int64_t nowMs = clock_.NowUnixMs();
    for (const std::string& raw : splitter->Add(std::string_view(buffer, static_cast<size_t>(n)))) {
      if (!Handle(fd, socket, peer, raw, nowMs)) {
        open = false;
        break;
      }
    }
  }
}

bool ReceiverServer::Handle(int fd, bool socket, const std::string& peer, std::string_view raw,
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
  return answer.empty() || WriteAll(fd, answer, socket);
}

}  // namespace sim
