#include "sim/receiver_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <ctime>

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

}  // namespace

bool ParseAnswerMode(std::string_view text, AnswerMode* mode) {
  if (text == "ack") *mode = AnswerMode::kAck;
  else if (text == "nak") *mode = AnswerMode::kNak;
  else if (text == "duh") *mode = AnswerMode::kDuh;
  else if (text == "silent") *mode = AnswerMode::kSilent;
  else if (text == "close") *mode = AnswerMode::kClose;
  else return false;
  return true;
}

std::string_view ToText(AnswerMode mode) {
  switch (mode) {
    case AnswerMode::kAck: return "ack";
    case AnswerMode::kNak: return "nak";
    case AnswerMode::kDuh: return "duh";
    case AnswerMode::kSilent: return "silent";
    case AnswerMode::kClose: return "close";
  }
  return "?";
}

ReceiverServer::ReceiverServer(ReceiverOptions options, ReceiverProtocol& protocol, Report report)
    : options_(std::move(options)),
      protocol_(protocol),
      report_(std::move(report)),
      answer_(options_.answer),
      answerAfter_(options_.answerAfter),
      answerDelayMs_(options_.answerDelayMs) {}

ReceiverServer::~ReceiverServer() { Stop(); }

bool ReceiverServer::Start(std::string* error) {
  stopping_ = false;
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
  Serve(fd, true);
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
      Serve(line->Fd(), false);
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
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ReceiverServer::SetAnswer(AnswerMode mode, int64_t answerAfter) {
  std::lock_guard lock(mu_);
  answer_ = mode;
  answerAfter_ = count_.load() + answerAfter;
}

void ReceiverServer::SetAnswerDelay(int64_t ms) {
  std::lock_guard lock(mu_);
  answerDelayMs_ = ms;
}

AnswerMode ReceiverServer::NextAnswer() {
  std::lock_guard lock(mu_);
  int64_t n = ++count_;
  return n <= answerAfter_ ? AnswerMode::kAck : answer_;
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

void ReceiverServer::Serve(int fd, bool socket) {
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
    for (const std::string& raw : splitter->Add(std::string_view(buffer, static_cast<size_t>(n)))) {
      std::unique_ptr<Received> message = protocol_.Parse(raw);
      AnswerMode mode = NextAnswer();
      // A receiver cannot acknowledge what it could not read.
      if (mode == AnswerMode::kAck && !message->Readable()) mode = AnswerMode::kNak;
      std::string answer;
      if (mode == AnswerMode::kAck || mode == AnswerMode::kNak || mode == AnswerMode::kDuh) {
        answer = message->Answer(mode);
      }
      int64_t delayMs = 0;
      {
        std::lock_guard lock(mu_);
        delayMs = answerDelayMs_;
      }
      if (!answer.empty() && delayMs > 0 && !Pause(static_cast<int>(std::min<int64_t>(delayMs, INT32_MAX)))) {
        open = false;
        break;
      }
      if (report_) {
        nlohmann::ordered_json fields = message->Fields();
        std::lock_guard lock(reportMu_);
        report_(fields, ToText(mode));
      }
      if (mode == AnswerMode::kClose) {
        open = false;
        break;
      }
      if (!answer.empty() && !WriteAll(fd, answer, socket)) {
        open = false;
        break;
      }
    }
  }
}

}  // namespace sim
