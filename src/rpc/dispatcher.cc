#include "rpc/dispatcher.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "common/applog.h"
#include "platform/socket.h"
#include "rpc/buffered_reader.h"
#include "rpc/gob_decoder.h"
#include "rpc/gob_encoder.h"
#include "rpc/header_block.h"

namespace rilko {
namespace {

// One accepted connection: owns the descriptor, serialises the responses.
// Call threads hold it, so the descriptor closes after the last call answered.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  int fd() const { return fd_.Get(); }

  void SendText(const RequestHeader& request, const CallResult& result) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    std::string bytes = encoder_.Response(request.serviceMethod, request.seq, result.error);
    bytes += result.error.empty() ? encoder_.String(result.reply) : encoder_.EmptyStruct();
    WriteAll(bytes);
  }
  void SendInt(const RequestHeader& request, const IntCallResult& result) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    std::string bytes = encoder_.Response(request.serviceMethod, request.seq, result.error);
    bytes += result.error.empty() ? encoder_.Int(result.reply) : encoder_.EmptyStruct();
    WriteAll(bytes);
  }
  void SendError(const RequestHeader& request, const std::string& error) {
    SendText(request, CallResult{{}, error});
  }

 private:
  // REQUIRES: sendMutex_ held.
  void WriteAll(const std::string& bytes) {
    if (writeFailed_) return;
    // A peer that went away gives an error here, never a signal.
    std::string error;
    if (!platform::WriteAll(fd_.Get(), bytes, &error)) {
      writeFailed_ = true;
      applog::Error("rpc: writing response: {}", error);
    }
  }

  platform::UniqueFd fd_;
  std::mutex sendMutex_;
  GobEncoder encoder_;       // guarded by sendMutex_
  bool writeFailed_ = false;  // guarded by sendMutex_
};

// Runs every call on a thread of its own at once, as a goroutine would.
// Threads that finished a call wait a while for the next one before they
// end, which spares a thread start per call under steady load.
class CallThreads {
 public:
  void Run(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Hand the task over only when an idle thread is left for it.
      if (idle_ > static_cast<int>(queue_.size())) {
        queue_.push_back(std::move(task));
        wake_.notify_one();
        return;
      }
    }
    try {
      std::thread([this, task = std::move(task)]() mutable {
        Guarded(task);
        task = nullptr;
        Serve();
      }).detach();
    } catch (const std::exception& e) {
      // No thread to spare: run the call on the reading thread instead.
      applog::Error("rpc: cannot start a call thread: {}", e.what());
      Guarded(task);
    }
  }

 private:
  static constexpr auto kIdleLimit = std::chrono::seconds(30);

  static void Guarded(const std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      applog::Error("rpc call failed: {}", e.what());
    } catch (...) {
      applog::Error("rpc call failed");
    }
  }

  void Serve() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      bool got = wake_.wait_for(lock, kIdleLimit, [this] { return !queue_.empty(); });
      --idle_;
      if (!got) return;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      Guarded(task);
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  int idle_ = 0;                             // guarded by mu_
};

void RunDetached(std::function<void()> task) {
  // Never destroyed: its threads may outlive every other object.
  static CallThreads* threads = new CallThreads();
  threads->Run(std::move(task));
}

}  // namespace

void Dispatcher::Register(const std::string& typeName, std::map<std::string, Method> methods) {
  auto& service = services_[typeName];
  for (auto& [name, method] : methods) service[name].text = std::move(method);
}

void Dispatcher::RegisterInt(const std::string& typeName, const std::string& methodName, IntMethod method) {
  services_[typeName][methodName].number = std::move(method);
}

const Dispatcher::Entry* Dispatcher::Find(const std::string& serviceMethod, std::string* error) const {
  auto dot = serviceMethod.rfind('.');
  if (dot == std::string::npos) {
    *error = "rpc: service/method request ill-formed: " + serviceMethod;
    return nullptr;
  }
  auto service = services_.find(serviceMethod.substr(0, dot));
  if (service == services_.end()) {
    *error = "rpc: can't find service " + serviceMethod;
    return nullptr;
  }
  auto method = service->second.find(serviceMethod.substr(dot + 1));
  if (method == service->second.end()) {
    *error = "rpc: can't find method " + serviceMethod;
    return nullptr;
  }
  return &method->second;
}

// The reading side of one authenticated connection. Exactly one thread at a
// time holds the reading role; it passes the role on before it runs a call.
struct Dispatcher::Session {
  explicit Session(int fd) : conn(std::make_shared<Conn>(fd)), reader(fd), decoder(reader) {}
  std::shared_ptr<Conn> conn;
  BufferedReader reader;
  GobDecoder decoder;
};

Dispatcher::~Dispatcher() {
  std::unique_lock<std::mutex> lock(readersMutex_);
  readersDone_.wait(lock, [this] { return readers_ == 0; });
}

void Dispatcher::ServeConnection(int fd, const std::string& token) const {
  auto session = std::make_shared<Session>(fd);
  std::string block;
  std::string error;
  if (!ReadHeaderBlock(session->reader, &block, &error)) {
    WriteLine("error", error);
    return;
  }
  if (!AuthTokenMatches(ParseHeaderBlock(block), token)) return;
  {
    std::lock_guard<std::mutex> lock(readersMutex_);
    ++readers_;
  }
  ReadCalls(std::move(session));
}

void Dispatcher::ReadCalls(std::shared_ptr<Session> session) const {
  const std::shared_ptr<Conn>& conn = session->conn;
  GobDecoder& decoder = session->decoder;
  std::string error;
  std::function<void()> call;
  for (;;) {
    RequestHeader request;
    // A header that cannot be decoded ends the connection; the stream position
    // is no longer trusted.
    if (decoder.ReadRequestHeader(&request, &error) != GobStatus::kOk) break;
    const Entry* entry = Find(request.serviceMethod, &error);
    if (entry == nullptr) {
      std::string discardError;
      GobStatus status = decoder.Discard(&discardError);
      conn->SendError(request, error);
      if (status == GobStatus::kOk || status == GobStatus::kBadValue) continue;
      break;
    }
    GobStatus status;
    if (entry->number) {
      int64_t argument = 0;
      status = decoder.ReadInt(&argument, &error);
      if (status == GobStatus::kOk) {
        call = [conn, request, method = &entry->number, argument] {
          IntCallResult result;
          try {
            result = (*method)(argument);
          } catch (const std::exception& e) {
            applog::Error("rpc call {} failed: {}", request.serviceMethod, e.what());
            result.error = std::string("rpc: call failed: ") + e.what();
          }
          conn->SendInt(request, result);
        };
        break;
      }
    } else {
      std::string argument;
      status = decoder.ReadString(&argument, &error);
      if (status == GobStatus::kOk) {
        call = [conn, request, method = &entry->text, argument = std::move(argument)] {
          CallResult result;
          try {
            result = (*method)(argument);
          } catch (const std::exception& e) {
            applog::Error("rpc call {} failed: {}", request.serviceMethod, e.what());
            result.error = std::string("rpc: call failed: ") + e.what();
          }
          conn->SendText(request, result);
        };
        break;
      }
    }
    // The argument was unusable: the call ends with the decoder's error; the
    // stream goes on unless its framing is lost.
    conn->SendError(request, status == GobStatus::kEof ? "unexpected EOF" : error);
    if (status != GobStatus::kBadValue) break;
  }
  if (!call) {
    // The connection is done; its descriptor closes with the last call.
    std::lock_guard<std::mutex> lock(readersMutex_);
    if (--readers_ == 0) readersDone_.notify_all();
    return;
  }
  // Another thread reads on while this one runs the call: the call starts at
  // once, and waking the next reader overlaps with it.
  RunDetached([this, session = std::move(session)]() mutable { ReadCalls(std::move(session)); });
  call();
}

}  // namespace rilko
