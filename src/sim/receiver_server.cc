#include "sim/receiver_server.h"

#include <algorithm>
#include <ctime>

#include "platform/socket.h"

namespace sim {
namespace {

bool WriteAll(int fd, std::string_view bytes) {
  std::string error;
  return platform::WriteAll(fd, bytes, &error);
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
  stopping_ = false;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void ReceiverServer::Stop() {
  if (listenFd_ < 0) return;
  stopping_ = true;
  platform::ShutdownListener(listenFd_);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : connFds_) platform::ShutdownConnection(fd);
    threads.swap(connThreads_);
  }
  for (auto& t : threads) t.join();
  platform::UniqueFd closing(listenFd_);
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
    connThreads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void ReceiverServer::Serve(int fd) {
  std::unique_ptr<Splitter> splitter = protocol_.NewSplitter();
  char buffer[4096];
  bool open = true;
  while (open && !stopping_) {
    int rc = platform::WaitReadable(fd, 200);
    if (rc == 0) continue;
    std::string err;
    long n = rc < 0 ? -1 : platform::ReceiveSome(fd, buffer, &err);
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
  platform::UniqueFd closing(fd);
}

}  // namespace sim
