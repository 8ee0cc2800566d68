#pragma once
// TCP sockets for the CMS links: an owning descriptor type, dialing with a
// time limit, one-shot writes and reads with a deadline, listening and
// accepting, and address texts in the "host:port" form ("[v6]:port").
//
// Nothing here logs: failures come back as errno texts for the caller to log.
// Thread safety: free functions are thread-safe; a UniqueFd is not shared
// between threads without the owner's lock (reads and writes on the same
// descriptor from different threads are fine for sockets, closing is not).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  // Gives up ownership; returns the descriptor (or -1).
  int Release();
  // Closes the descriptor now. Returns false with `error` set when close()
  // fails; the descriptor is released either way (retrying close is unsafe).
  [[nodiscard]] bool Close(std::string* error = nullptr);

 private:
  int fd_ = -1;
};

// errno as text, for example "connection refused".
std::string ErrnoText(int err);

// Resolves `host` (IP address or name) and connects to the first address that
// accepts within `timeoutSeconds` overall. Returns an invalid UniqueFd and sets
// `error` ("dial tcp host:port: connection refused", ...) on failure.
[[nodiscard]] UniqueFd DialTcp(const std::string& host, int port, int timeoutSeconds,
                               std::string* error);

// Writes all of `data` (MSG_NOSIGNAL: a closed peer gives EPIPE, not SIGPIPE).
[[nodiscard]] bool WriteAll(int fd, std::span<const char> data, std::string* error);

// WriteAll with a deadline `timeoutSeconds` from now for the whole of `data`:
// when the peer has not taken it all by then the write fails with
// "i/o timeout" (0 or less: the deadline has passed, so only what fits into
// the send buffer at once can be written).
[[nodiscard]] bool WriteAllWithin(int fd, std::span<const char> data, int timeoutSeconds,
                                  std::string* error);

// Sets the receive time limit of the socket (SO_RCVTIMEO) to `seconds`; a value
// of 0 or less means a deadline that has already passed (the next read fails at
// once unless data is waiting).
[[nodiscard]] bool SetReadTimeout(int fd, int seconds, std::string* error);

// One recv() into `buffer` that honours the receive time limit. Returns the
// number of bytes read (> 0), or 0 with `error` set: "EOF" when the peer closed,
// "i/o timeout" when the limit passed, the errno text otherwise.
[[nodiscard]] size_t ReadOnce(int fd, std::span<char> buffer, std::string* error);

// Waits up to `timeoutSeconds` for `fd` to have something to read (data, an
// end of stream or an error); false when the time passed first.
[[nodiscard]] bool WaitReadable(int fd, int timeoutSeconds);

// Reads and drops whatever has already arrived on `fd`, without waiting:
// an answer that came after its exchange gave up on it must not be taken for
// the answer to the next message. Stops at `limit` bytes so that a peer that
// never stops sending cannot hold the caller. Returns the bytes dropped; a
// closed peer or an error is left for the next read to report.
size_t DiscardPending(int fd, size_t limit = 1 << 20);

// "ip:port" of the local / remote end ("[fe80::1]:50000" for IPv6); "" on error.
std::string LocalAddressText(int fd);
std::string PeerAddressText(int fd);

// Opens a listening TCP socket on `host`:`port` (host "0.0.0.0" = all local
// IPv4 addresses, "127.0.0.1" loopback; port 0 picks a free port). A port
// held by another listener fails with "address already in use"; connections
// of the port that are only waiting out their close do not block it.
[[nodiscard]] UniqueFd ListenTcp(const std::string& host, int port, std::string* error);

// The local port of a bound socket, or 0.
int LocalPort(int fd);

// Waits for one connection. Returns it, or an invalid UniqueFd with `error`
// set. After ShutdownListener() on the same descriptor, accept fails at once
// (EINVAL), which the caller tells apart by its own "closing" flag.
[[nodiscard]] UniqueFd Accept(int listenFd, std::string* error);

// Wakes every thread blocked in Accept() on `listenFd` without closing it.
void ShutdownListener(int listenFd);

}  // namespace platform
