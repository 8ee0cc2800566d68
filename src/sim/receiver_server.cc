#include "sim/receiver_server.h"

#include <algorithm>
#include <chrono>
#include <ctime>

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
  Serve(stream);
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
      Serve(stream);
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
    connThreads_.emplace_back([this, fd] { ServeAndClose(fd); });
  }
}

void ReceiverServer::Serve(const Stream& stream) {
  std::unique_ptr<Splitter> splitter = protocol_.NewSplitter();
  char buffer[4096];
  bool open = true;
  while (open && !stopping_) {
    long n = stream.read(buffer);
    if (n == 0) continue;
    if (n < 0) break;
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
      if (!answer.empty() && !stream.write(answer)) {
        open = false;
        break;
      }
    }
  }
}

}  // namespace sim
