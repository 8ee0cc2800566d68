/*
 * Holds the calling side of a plugin connection. Connect dials and writes the token header, then
 * hands the descriptor to a Client whose constructor starts ReadLoop on its own thread. Start
 * gives each call a sequence number under sendMutex_, registers a shared Pending in pending_ and
 * writes the request; the caller then waits on pendingChanged_ until ReadLoop fills that Pending
 * and marks it done. When the stream ends or breaks, FailAll fails every outstanding call and
 * records shutdownError_, so later calls fail at once.
 */
#include "rpc/client.h"

#include "platform/socket.h"
#include "rpc/buffered_reader.h"
#include "rpc/gob_decoder.h"

namespace rilko {
namespace {

bool WriteAll(int fd, const char* data, size_t size) {
  std::string error;
  return platform::WriteAll(fd, std::span<const char>(data, size), &error);
}

}  // namespace

std::unique_ptr<Client> Client::Connect(const std::string& proto, const std::string& addr, const std::string& token,
                                        std::string* error) {
  platform::UniqueFd fd;
  if (proto == "tcp") {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) {
      *error = "dial tcp " + addr + ": bad address";
      return nullptr;
    }
    // A plugin's own loopback endpoint answers at once or not at all.
    fd = platform::DialTcp(addr.substr(0, colon), std::atoi(addr.c_str() + colon + 1), 10, error);
  } else {
    fd = platform::DialUnix(addr, error);
  }
  if (!fd) return nullptr;
  std::string header = "Auth-Token: " + token + "\n\n";
  std::string writeError;
  if (!platform::WriteAll(fd.Get(), header, &writeError)) {
    *error = "write header: " + writeError;
    return nullptr;
  }
  // Releasing hands the descriptor to the Client, which closes it in its destructor.
  return std::make_unique<Client>(fd.Release());
}

Client::Client(int fd) : fd_(fd) {
  reader_ = std::thread([this] { ReadLoop(); });
}

Client::~Client() {
  // Shutting the connection down ends the blocked read in ReadLoop, so join can return; the
  // descriptor is closed only after the reader thread has stopped using it.
  platform::ShutdownConnection(fd_);
  reader_.join();
  platform::UniqueFd closing(fd_);
}

bool Client::WriteRaw(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(sendMutex_);
  return WriteAll(fd_, bytes.data(), bytes.size());
}

uint64_t Client::Start(const std::string& serviceMethod, const std::string& body, bool isInt,
                       std::shared_ptr<Pending>* pending) {
  // The lock is held from numbering to writing, so requests go out in sequence order, never
  // interleave on the socket, and share encoder_'s stream state in that order.
  std::lock_guard<std::mutex> sendLock(sendMutex_);
  uint64_t seq = nextSeq_++;
  if (pending != nullptr) {
    *pending = std::make_shared<Pending>();
    (*pending)->isInt = isInt;
    std::lock_guard<std::mutex> lock(pendingMutex_);
    // After FailAll no response can come, so the call is returned already done and Wait returns at
    // once.
    if (!shutdownError_.empty()) {
      (*pending)->done = true;
      (*pending)->text.error = (*pending)->number.error = shutdownError_;
      return seq;
    }
    // The entry is registered before the request is written, so ReadLoop finds it even when the
    // answer arrives before Start returns.
    pending_[seq] = *pending;
  }
  std::string bytes = encoder_.Request(serviceMethod, seq) + body;
  // A failed write removes the entry, so no answer can later be matched to it, and fails the call
  // at once.
  if (!WriteAll(fd_, bytes.data(), bytes.size()) && pending != nullptr) {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pending_.erase(seq);
    (*pending)->done = true;
    (*pending)->text.error = (*pending)->number.error = "connection is shut down";
  }
  return seq;
}

void Client::Wait(const std::shared_ptr<Pending>& pending) {
  std::unique_lock<std::mutex> lock(pendingMutex_);
  // done only changes under pendingMutex_, so the predicate reads it under the same lock.
  pendingChanged_.wait(lock, [&] { return pending->done; });
}

bool Client::WaitFor(uint64_t seq, const std::shared_ptr<Pending>& pending, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(pendingMutex_);
  if (pendingChanged_.wait_for(lock, limit, [&] { return pending->done; })) return true;
  // With the entry gone, a late answer finds no Pending and ReadLoop discards its body.
  pending_.erase(seq);
  return false;
}

CallResult Client::Call(const std::string& serviceMethod, const std::string& argument) {
  std::shared_ptr<Pending> pending;
  std::string body;
  {
    // The body shares the encoder's stream only for its type ids; strings
    // have a predefined one, so encoding it outside the lock is safe.
    GobEncoder plain;
    body = plain.String(argument);
  }
  Start(serviceMethod, body, false, &pending);
  Wait(pending);
  return pending->text;
}

CallResult Client::CallWithin(const std::string& serviceMethod, const std::string& argument,
                              std::chrono::milliseconds limit, bool* timedOut) {
  std::shared_ptr<Pending> pending;
  GobEncoder plain;
  const uint64_t seq = Start(serviceMethod, plain.String(argument), false, &pending);
  *timedOut = !WaitFor(seq, pending, limit);
  // A timeout returns a default-constructed result; `error` stays empty.
  if (*timedOut) return {};
  return pending->text;
}

IntCallResult Client::CallInt(const std::string& serviceMethod, int64_t argument) {
  std::shared_ptr<Pending> pending;
  GobEncoder plain;
  Start(serviceMethod, plain.Int(argument), true, &pending);
  Wait(pending);
  return pending->number;
}

bool Client::Send(const std::string& serviceMethod, int64_t argument) {
  GobEncoder plain;
  std::string bytes;
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    // No Pending is registered, so any answer to this sequence number is read and dropped by
    // ReadLoop.
    bytes = encoder_.Request(serviceMethod, nextSeq_++) + plain.Int(argument);
    return WriteAll(fd_, bytes.data(), bytes.size());
  }
}

void Client::FailAll(const std::string& error) {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  // An empty error (the stream ended cleanly) becomes "connection is shut down".
  shutdownError_ = error.empty() ? "connection is shut down" : error;
  for (auto& [seq, pending] : pending_) {
    pending->done = true;
    pending->text.error = pending->number.error = shutdownError_;
  }
  pending_.clear();
  pendingChanged_.notify_all();
}

void Client::ReadLoop() {
  // The reader and decoder live on this thread only, so they need no lock.
  BufferedReader reader(fd_);
  GobDecoder decoder(reader);
  std::string error;
  for (;;) {
    ResponseHeader header;
    GobStatus status = decoder.ReadResponseHeader(&header, &error);
    if (status != GobStatus::kOk) {
      // A clean end before a header gives the generic shutdown message through FailAll.
      FailAll(status == GobStatus::kEof ? "" : error);
      return;
    }
    std::shared_ptr<Pending> pending;
    {
      std::lock_guard<std::mutex> lock(pendingMutex_);
      // The entry is taken out before the body is read, so a WaitFor that times out meanwhile
      // finds nothing to erase.
      auto it = pending_.find(header.seq);
      if (it != pending_.end()) {
        pending = it->second;
        pending_.erase(it);
      }
    }
    CallResult text;
    IntCallResult number;
    // Bodies of unknown sequence numbers and of error responses are still consumed, which keeps
    // the stream in step for the next header.
    if (pending == nullptr || !header.error.empty()) {
      status = decoder.Discard(&error);
    } else if (pending->isInt) {
      status = decoder.ReadInt(&number.reply, &error);
    } else {
      status = decoder.ReadString(&text.reply, &error);
    }
    if (pending != nullptr) {
      std::lock_guard<std::mutex> lock(pendingMutex_);
      pending->done = true;
      if (!header.error.empty()) {
        pending->text.error = pending->number.error = header.error;
      } else if (status != GobStatus::kOk) {
        pending->text.error = pending->number.error = "reading body " + error;
      } else {
        pending->text = std::move(text);
        pending->number = number;
      }
      pendingChanged_.notify_all();
    }
    // Other failures of a body fail only this call; a broken or ended stream fails every call
    // still waiting.
    if (status == GobStatus::kBroken || status == GobStatus::kEof) {
      FailAll(error);
      return;
    }
  }
}

}  // namespace rilko
