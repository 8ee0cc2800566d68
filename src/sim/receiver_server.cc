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
#include <ctime>

namespace sim {
namespace {

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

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
      answerAfter_(options_.answerAfter) {}

ReceiverServer::~ReceiverServer() { Stop(); }

bool ReceiverServer::Start(std::string* error) {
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
  stopping_ = false;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void ReceiverServer::Stop() {
  if (listenFd_ < 0) return;
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connThreads_);
  }
  for (auto& t : threads) t.join();
  ::close(listenFd_);
  listenFd_ = -1;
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
    connThreads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void ReceiverServer::Serve(int fd) {
  std::unique_ptr<Splitter> splitter = protocol_.NewSplitter();
  char buffer[4096];
  bool open = true;
  while (open && !stopping_) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 200);
    if (rc == 0) continue;
    if (rc < 0 && errno == EINTR) continue;
    ssize_t n = rc < 0 ? -1 : ::recv(fd, buffer, sizeof(buffer), 0);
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
      if (report_) {
        nlohmann::ordered_json fields = message->Fields();
        std::lock_guard lock(reportMu_);
        report_(fields, ToText(mode));
      }
      if (mode == AnswerMode::kClose) {
        open = false;
        break;
      }
      if (!answer.empty() && !WriteAll(fd, answer)) {
        open = false;
        break;
      }
    }
  }
  std::lock_guard lock(mu_);
  connFds_.erase(std::remove(connFds_.begin(), connFds_.end(), fd), connFds_.end());
  ::close(fd);
}

}  // namespace sim
