#pragma once
// An HTTP or HTTPS server on 127.0.0.1 (port chosen by the system) that
// serves scripted answers by path: a status and body, gzip-encoded or not,
// gzip garbage, no answer at all, or a body without end. It records every
// request it read. The fixture owns its threads; the destructor ends them.
// Also: a certificate chain of the kind the installation's own tool makes
// (root, intermediate, server for 127.0.0.1 and localhost), made once per
// test binary.

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace manitou::testing {

// Files of a generated chain.
struct TestChain {
  std::string dir;
  std::string rootPem;       // rootCA.crt
  std::string chainPem;      // server certificate followed by the intermediate CA
  std::string serverKeyPem;  // server.key
};
// Made on first use (a few hundred milliseconds); empty dir when it failed.
const TestChain& TestCertificateChain();

class HttpTestServer {
 public:
  enum class Behaviour {
    kAnswer,       // the status and body (gzip-encoded when `gzip`)
    kGzipGarbage,  // "Content-Encoding: gzip" over bytes that are not gzip
    kSilent,       // read the request, never answer
    kEndless,      // a 200 answer whose body never ends
    kGenerated,    // the status and `size` bytes made while they are sent (none held)
  };
  struct Reply {
    int status = 200;
    std::string body{};
    bool gzip = false;
    Behaviour behaviour = Behaviour::kAnswer;
    std::string location{};  // a "Location" header when not empty (redirects)
    size_t size = 0;       // kGenerated: the body's length
    bool announce = true;  // kGenerated: with "Content-Length" (else the end of the connection ends it)
  };

  // HTTPS with `chain` when given, plain HTTP otherwise.
  explicit HttpTestServer(const TestChain* chain = nullptr);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int Port() const { return port_; }
  // "http(s)://127.0.0.1:<port>" + `target`.
  std::string Url(const std::string& target) const;
  // What a request for `path` (the target without its query) gets; 404 "not found" otherwise.
  // A `gzip` body is encoded here, once.
  void Serve(const std::string& path, Reply reply);
  // Request targets read so far ("/a.jpg?a=1&b=2"), in order.
  std::vector<std::string> Targets() const;
  // Header blocks read so far, in order.
  std::vector<std::string> Headers() const;
  // The byte at `offset` of a kGenerated body.
  static char GeneratedByte(size_t offset) { return static_cast<char>(offset * 131 + (offset >> 9)); }

 private:
  void acceptLoop();
  void serve(int fd);

  void* ctx_ = nullptr;  // SSL_CTX when serving HTTPS
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> targets_;
  std::vector<std::string> headers_;
  std::vector<int> fds_;
  std::list<std::thread> threads_;
};

// The gzip encoding of `text`.
std::string Gzip(const std::string& text);

}  // namespace manitou::testing
