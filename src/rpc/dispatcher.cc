/*
 * Serves gob RPC calls on accepted connections. A connection comes either through Accept, which
 * hands it to handshakes_ whose callback Admit starts a detached thread for it, or through
 * ServeConnection, which reads and checks the header block on the calling thread. Either way
 * ReadCalls loops: it decodes a request header, looks up the method added by Register or
 * RegisterInt, decodes the argument and runs the call inline or through workers_. Each call
 * answers through the Conn it shares with the reading thread, whose mutex keeps each response
 * whole on the wire. connections_ counts the connections being served so the destructor can wait
 * for them.
 */
#include "rpc/dispatcher.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "common/applog.h"
#include "platform/socket.h"
#include "platform/thread.h"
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
    // An error response still carries a body, an empty struct, so the peer can read one body per
    // header.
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
    // After one failed write, every later response on this connection is dropped without writing.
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

}  // namespace

Dispatcher::Dispatcher(DispatcherLimits limits)
    : limits_(limits),
      handshakes_(HandshakeLimits{limits.headerTimeout, limits.maxHeaderWaiting, limits.clock},
                  [this](platform::UniqueFd connection, std::string ahead) {
                    Admit(std::move(connection), std::move(ahead));
                  }),
      workers_(limits.workers) {}

void Dispatcher::Register(const std::string& typeName, std::map<std::string, Method> methods) {
  // operator[] creates the service on first use; a method registered again under the same name
  // gets the new function and kind, and other methods stay.
  auto& service = services_[typeName];
  for (auto& [name, method] : methods) {
    Entry& entry = service[name];
    entry.kind = method.kind;
    entry.text = std::move(method);
  }
}

void Dispatcher::RegisterInt(const std::string& typeName, const std::string& methodName, IntMethod method,
                             MethodKind kind) {
  // Text and integer registrations share Entry; ReadCalls takes the integer path whenever `number`
  // is set.
  Entry& entry = services_[typeName][methodName];
  entry.number = std::move(method);
  entry.kind = kind;
}

const Dispatcher::Entry* Dispatcher::Find(const std::string& serviceMethod, std::string* error) const {
  // The service is everything before the last dot: "A.B.C" looks up method "C" in service "A.B".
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

// The reading side of one connection, used by its reading thread only.
struct Dispatcher::Session {
  // The decoder reads through `reader`, which is declared before it and so is built first; `conn`
  // is shared with the calls so responses can still be written after this Session ends.
  Session(int fd, std::string_view ahead) : conn(std::make_shared<Conn>(fd)), reader(fd, ahead), decoder(reader) {}
  std::shared_ptr<Conn> conn;
  BufferedReader reader;
  GobDecoder decoder;
};

Dispatcher::~Dispatcher() {
  // No connection is admitted any more; then the admitted ones end.
  handshakes_.Stop();
  std::unique_lock<std::mutex> lock(connectionsMutex_);
  // Both Admit and ServeConnection count into connections_, so this waits for connections of
  // either kind.
  connectionsDone_.wait(lock, [this] { return connections_ == 0; });
}

int Dispatcher::Connections() {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  return connections_;
}

void Dispatcher::Accept(int fd, const std::string& token) { handshakes_.Add(platform::UniqueFd(fd), token); }

void Dispatcher::Admit(platform::UniqueFd connection, std::string ahead) {
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    // The count rises before the thread starts, so the destructor cannot see zero while this
    // connection is being set up.
    ++connections_;
  }
  const int fd = connection.Get();
  std::string error;
  // The descriptor is released only after the thread has started; on failure `connection` still
  // owns it and closes it below.
  if (platform::StartDetachedThread(
          limits_.workers.stackBytes, [this, fd, ahead = std::move(ahead)] { ServeCalls(fd, ahead); }, &error)) {
    (void)connection.Release();  // the thread owns it now
    return;
  }
  applog::Error("rpc: cannot start a connection thread: {}", error);
  (void)connection.Close();
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  // Undoes the count taken above, waking the destructor when it was the last.
  if (--connections_ == 0) connectionsDone_.notify_all();
}

void Dispatcher::ServeCalls(int fd, const std::string& ahead) {
  // Catching everything keeps an exception from leaving the detached thread before the count below
  // is lowered.
  try {
    Session session(fd, ahead);
    ReadCalls(session);
  } catch (const std::exception& e) {
    applog::Error("rpc connection failed: {}", e.what());
  } catch (...) {
    applog::Error("rpc connection failed");
  }
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  if (--connections_ == 0) connectionsDone_.notify_all();
}

void Dispatcher::ServeConnection(int fd, const std::string& token) {
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    ++connections_;
  }
  try {
    // No bytes were read ahead, so the header block is read straight from the socket.
    auto session = std::make_unique<Session>(fd, std::string_view());
    std::string block;
    std::string error;
    // The deadline covers only the header block; it is cleared before ReadCalls, so calls may then
    // wait for ever.
    session->reader.SetDeadline(std::chrono::steady_clock::now() + limits_.headerTimeout);
    const bool complete = ReadHeaderBlock(session->reader, &block, &error);
    session->reader.SetDeadline(std::nullopt);
    if (!complete) {
      // A silent peer is only logged; any other incomplete block is answered with an error line
      // before the connection ends.
      if (session->reader.DeadlinePassed()) {
        applog::Error("rpc: no header block within {} ms; connection closed", limits_.headerTimeout.count());
      } else {
        WriteLine("error", error);
      }
    } else if (AuthTokenMatches(ParseHeaderBlock(block), token)) {
      ReadCalls(*session);
    }
  } catch (const std::exception& e) {
    applog::Error("rpc connection failed: {}", e.what());
  } catch (...) {
    applog::Error("rpc connection failed");
  }
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  if (--connections_ == 0) connectionsDone_.notify_all();
}

void Dispatcher::ReadCalls(Session& session) {
  const std::shared_ptr<Conn>& conn = session.conn;
  GobDecoder& decoder = session.decoder;
  std::string error;
  for (;;) {
    RequestHeader request;
    // A header that cannot be decoded ends the connection; the stream position
    // is no longer trusted.
    if (decoder.ReadRequestHeader(&request, &error) != GobStatus::kOk) return;
    const Entry* entry = Find(request.serviceMethod, &error);
    if (entry == nullptr) {
      std::string discardError;
      // The body of an unknown method is still consumed so the next header can be read; kBadValue
      // means the value was unusable but its framing was intact.
      GobStatus status = decoder.Discard(&discardError);
      conn->SendError(request, error);
      if (status == GobStatus::kOk || status == GobStatus::kBadValue) continue;
      return;
    }
    GobStatus status;
    std::function<void()> call;
    size_t bytes = 0;
    if (entry->number) {
      int64_t argument = 0;
      status = decoder.ReadInt(&argument, &error);
      if (status == GobStatus::kOk) {
        // The lambda holds `conn`, so the connection outlives the reading loop until this call has
        // answered.
        call = [conn, request, entry, argument] {
          IntCallResult result;
          try {
            result = entry->number(argument);
          } catch (const std::exception& e) {
            applog::Error("rpc call {} failed: {}", request.serviceMethod, e.what());
            result.error = std::string("rpc: call failed: ") + e.what();
          }
          conn->SendInt(request, result);
        };
      }
    } else {
      std::string argument;
      status = decoder.ReadString(&argument, &error);
      // Only text arguments count against maxQueuedBytes; integer calls count 0.
      bytes = argument.size();
      if (status == GobStatus::kOk) {
        call = [conn, request, entry, argument = std::move(argument)] {
          CallResult result;
          try {
            result = entry->text(argument);
          } catch (const std::exception& e) {
            applog::Error("rpc call {} failed: {}", request.serviceMethod, e.what());
            result.error = std::string("rpc: call failed: ") + e.what();
          }
          conn->SendText(request, result);
        };
      }
    }
    if (call) {
      // An inline call runs on the reading thread, so the next request is read only after it has
      // answered. Other calls go to workers_ grouped by their Entry, so all calls of one method
      // share one group's share, and Submit blocks this loop while the queue is full.
      if (entry->kind == MethodKind::kInline) {
        call();
      } else {
        workers_.Submit(entry, bytes, std::move(call));
      }
      continue;
    }
    // The argument was unusable: the call ends with the decoder's error; the
    // stream goes on unless its framing is lost.
    conn->SendError(request, status == GobStatus::kEof ? "unexpected EOF" : error);
    // Only kBadValue leaves the framing intact; any other status ends the connection.
    if (status != GobStatus::kBadValue) return;
  }
}

}  // namespace rilko
