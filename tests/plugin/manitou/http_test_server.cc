#include "http_test_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "platform/socket.h"
#include "tool/ketlin/cert_maker.h"

namespace manitou::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

// One connection, plain or TLS. Writes wait for room a tenth of a second at
// a time and give up once the server stops: a client that stopped reading
// but keeps its connection (a worker that read enough of an error body) must
// not hold the server's destructor, and a shutdown does not wake a blocked
// send on every system.
class Conn {
 public:
  // With a null ctx the connection stays plain. Otherwise the TLS handshake runs here, and a
  // failed handshake sets failed_ so serve reads nothing.
  Conn(int fd, SSL_CTX* ctx, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {
    if (ctx == nullptr) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd);
    if (SSL_accept(ssl_) != 1) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      failed_ = true;
    }
  }
  // The socket itself is not closed here; serve closes fd after removing it from fds_.
  ~Conn() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  bool failed() const { return failed_; }
  // Bytes read, 0 at the end or on failure.
  long Read(char* buffer, size_t size) {
    if (ssl_ != nullptr) {
      int n = SSL_read(ssl_, buffer, static_cast<int>(size));
      return n > 0 ? n : 0;
    }
    std::string error;
    long n = platform::ReceiveSome(fd_, std::span<char>(buffer, size), &error);
    return n > 0 ? n : 0;
  }
  // False when the connection failed or the server stopped first.
  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      if (ssl_ != nullptr) {
        // One record at a time, each once there is room for it.
        if (!WaitForRoom()) return false;
        // 16384 bytes is the largest plaintext a single TLS record carries.
        const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 16384)));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      std::string error;
      const long n = platform::SendAvailable(fd_, bytes, &error);
      if (n < 0) return false;
      // A return of 0 means the socket buffer is full; after room appears, remove_prefix(0) leaves
      // the bytes and the loop retries.
      if (n == 0 && !WaitForRoom()) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  // Each poll lasts at most 100 ms, so stopping_ is checked at least every tenth of a second; a
  // poll error gives false.
  bool WaitForRoom() {
    while (!stopping_) {
      platform::PollSocket socket{.fd = fd_, .write = true};
      const int ready = platform::PollSockets(std::span<platform::PollSocket>(&socket, 1), 100);
      if (ready < 0) return false;
      if (ready > 0) return true;
    }
    return false;
  }

  int fd_;
  const std::atomic<bool>& stopping_;
  SSL* ssl_ = nullptr;
  bool failed_ = false;
};

}  // namespace

// The static lambda runs once per process. The directory is named by process ID so concurrent test
// binaries do not share files. On a failed GenerateCert the returned chain has an empty dir.
const TestChain& TestCertificateChain() {
  static const TestChain chain = [] {
    TestChain c;
    fs::path dir = fs::temp_directory_path() / ("manitou_chain_" + std::to_string(platform::CurrentProcessId()));
    fs::create_directories(dir);
    std::ofstream(dir / "passphrase.txt") << "Qx7#pL2v\n";
    fs::permissions(dir / "passphrase.txt", fs::perms::owner_read | fs::perms::owner_write);
    ketlin::Environment env;
    env.startUnix = static_cast<int64_t>(std::time(nullptr)) - 3600;
    env.interfaceAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
    env.processorId = [] { return std::string("BFEBFBFF000906EA"); };
    ketlin::Status s = ketlin::GenerateCert(3, dir.string(), (dir / "passphrase.txt").string(), env);
    if (!s.ok()) return c;
    c.dir = dir.string();
    c.rootPem = (dir / "rootCA.crt").string();
    c.serverKeyPem = (dir / "server.key").string();
    c.chainPem = (dir / "chain.pem").string();
    // chain.pem lists the server certificate before the intermediate, the leaf-first order that
    // SSL_CTX_use_certificate_chain_file reads.
    std::ofstream(dir / "chain.pem") << ReadFile(dir / "server.crt") << ReadFile(dir / "intermediateCA.crt");
    return c;
  }();
  return chain;
}

// windowBits 15 + 16 selects the gzip wrapper. deflateBound plus 32 bytes leaves room for that
// wrapper, so a single Z_FINISH call can write everything.
std::string Gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Port 0 lets the system choose the port, which is read back into port_. Release hands the
// listener to listenFd_, which the destructor closes.
HttpTestServer::HttpTestServer(const TestChain* chain) {
  if (chain != nullptr) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, chain->chainPem.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, chain->serverKeyPem.c_str(), SSL_FILETYPE_PEM);
    ctx_ = ctx;
  }
  std::string error;
  platform::UniqueFd listener = platform::ListenTcp("127.0.0.1", 0, &error);
  port_ = platform::LocalPort(listener.Get());
  listenFd_ = listener.Release();
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The accept thread is joined first so no new serve thread can appear. The threads are swapped out
// under mu_ but joined without it, because each serve takes mu_ at its end to drop its fd.
HttpTestServer::~HttpTestServer() {
  stopping_ = true;
  platform::ShutdownListener(listenFd_);
  acceptThread_.join();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) platform::ShutdownConnection(fd);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  // The listener is closed only after every thread using it has been joined.
  platform::UniqueFd closing(listenFd_);
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpTestServer::Url(const std::string& target) const {
  return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + target;
}

// Encoding applies to kAnswer only, and a later call for the same path replaces the earlier reply.
void HttpTestServer::Serve(const std::string& path, Reply reply) {
  // Encoded once here, not on every request: a large body takes a while.
  if (reply.gzip && reply.behaviour == Behaviour::kAnswer) reply.body = Gzip(reply.body);
  std::lock_guard lock(mu_);
  replies_[path] = std::move(reply);
}

std::vector<std::string> HttpTestServer::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

std::vector<std::string> HttpTestServer::Headers() const {
  std::lock_guard lock(mu_);
  return headers_;
}

// The 100 ms wait keeps stopping_ checked. The second check under mu_ keeps a connection accepted
// during shutdown from getting a serve thread.
void HttpTestServer::acceptLoop() {
  while (!stopping_) {
    if (platform::WaitReadable(listenFd_, 100) <= 0) continue;
    std::string error;
    platform::UniqueFd accepted = platform::Accept(listenFd_, &error);
    if (!accepted) continue;
    std::lock_guard lock(mu_);
    if (stopping_) return;  // `accepted` closes here
    const int fd = accepted.Release();
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// The Conn lives in an inner block so its TLS shutdown runs before the fd is closed at the end.
// Bytes after the blank line are not read.
void HttpTestServer::serve(int fd) {
  {
    Conn conn(fd, static_cast<SSL_CTX*>(ctx_), stopping_);
    std::string request;
    char buffer[4096];
    while (!conn.failed() && request.find("\r\n\r\n") == std::string::npos) {
      long n = conn.Read(buffer, sizeof(buffer));
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    const size_t end = request.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The target lies between the first two spaces: "GET /a.jpg?a=1 HTTP/1.1" gives
      // "/a.jpg?a=1", and path "/a.jpg".
      const size_t sp1 = request.find(' ');
      const size_t sp2 = request.find(' ', sp1 + 1);
      const std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::string path = target.substr(0, target.find('?'));
      Reply reply{404, "not found"};
      {
        std::lock_guard lock(mu_);
        targets_.push_back(target);
        headers_.push_back(request.substr(0, end));
        auto it = replies_.find(path);
        // The reply is copied under the lock so the slow writes below run without mu_.
        if (it != replies_.end()) reply = it->second;
      }
      switch (reply.behaviour) {
        case Behaviour::kAnswer: {
          const std::string& body = reply.body;  // gzip-encoded by Serve when `gzip`
          std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n" +
                             (reply.gzip ? "Content-Encoding: gzip\r\n" : "") +
                             (reply.location.empty() ? "" : "Location: " + reply.location + "\r\n") +
                             "Set-Cookie: s=1\r\nConnection: close\r\n\r\n";
          (void)(conn.Write(head) && conn.Write(body));
          break;
        }
        case Behaviour::kGzipGarbage: {
          const std::string body = "this is not gzip data at all";
          (void)conn.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n" + body);
          break;
        }
        // This reads until the client closes, an error, or the destructor's ShutdownConnection
        // ends the read.
        case Behaviour::kSilent:
          while (!stopping_ && conn.Read(buffer, sizeof(buffer)) > 0) {
          }
          break;
        // Each byte comes from GeneratedByte(offset), so a client can check any position without
        // the server holding the body. Without announce there is no Content-Length, and closing
        // the connection marks the end.
        case Behaviour::kGenerated: {
          std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n" +
                             (reply.announce ? "Content-Length: " + std::to_string(reply.size) + "\r\n" : "") +
                             "Connection: close\r\n\r\n";
          if (!conn.Write(head)) break;
          std::string chunk(64 * 1024, '\0');
          for (size_t sent = 0; sent < reply.size && !stopping_;) {
            const size_t n = std::min(chunk.size(), reply.size - sent);
            for (size_t i = 0; i < n; ++i) chunk[i] = GeneratedByte(sent + i);
            if (!conn.Write(std::string_view(chunk.data(), n))) break;
            sent += n;
          }
          break;
        }
        // The 64 KiB chunk repeats until a write fails or the server stops.
        case Behaviour::kEndless: {
          if (!conn.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) break;
          const std::string chunk(64 * 1024, 'x');
          while (!stopping_ && conn.Write(chunk)) {
          }
          break;
        }
      }
    }
  }
  // The fd leaves fds_ before it is closed, so the destructor never shuts down a descriptor number
  // that the system has already reused.
  std::lock_guard lock(mu_);
  for (auto it = fds_.begin(); it != fds_.end(); ++it) {
    if (*it == fd) {
      fds_.erase(it);
      break;
    }
  }
  platform::UniqueFd closing(fd);
}

}  // namespace manitou::testing
