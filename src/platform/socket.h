#pragma once
// TCP sockets for the CMS links: an owning descriptor type, dialing with a
// time limit, one-shot writes and reads with a deadline, listening and
// accepting, and address texts in the "host:port" form ("[v6]:port").
//
// Nothing here logs: failures come back as texts (Linux's wording) for the
// caller to log.
// Thread safety: free functions are thread-safe; a UniqueFd is not shared
// between threads without the owner's lock (reads and writes on the same
// descriptor from different threads are fine for sockets, closing is not).
//
// A descriptor is an int on every system. On Windows it holds the SOCKET
// handle (the system keeps socket handles within 32 bits), Winsock is started
// when the process loads, and the texts of the common errors read as on Linux.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Owns one socket descriptor and closes it on destruction.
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

// A system error code as text in Linux's lower-case wording, for example
// "connection refused" (errno on Linux, a Winsock or system code on Windows).
std::string ErrnoText(int err);

// The error code of the calling thread's last failed socket call (errno;
// WSAGetLastError() on Windows).
int LastSocketError();
// The system's own text for a socket error code, as it words it ("Address
// already in use").
std::string SystemErrorText(int err);

// Where opening a listening socket failed: the step ("address" for a host
// that is no IPv4 address, "socket", "bind", "chmod", "listen") and the
// system's error code (0 for "address").
struct ListenFailure {
  std::string step;
  int code = 0;
};

// A listening TCP socket on the numeric IPv4 or IPv6 address `ip` and
// `port` (0 picks a free port), with the port-reuse rule of ListenTcp and
// the system's largest backlog.
[[nodiscard]] UniqueFd ListenTcpOn(const std::string& ip, int port, ListenFailure* failure);

// A listening local (Unix-domain) stream socket at `path`, a file that only
// the owner may use (mode 0600; an owner-only ACL on Windows). Fails at step
// "socket" where the system has no such sockets (wine, Windows before 10).
[[nodiscard]] UniqueFd ListenUnix(const std::string& path, ListenFailure* failure);

// Connects to the local stream socket at `path`. Returns an invalid UniqueFd
// and sets `error` ("dial unix <path>: connection refused") on failure.
[[nodiscard]] UniqueFd DialUnix(const std::string& path, std::string* error);

// Two connected stream sockets (a socket pair; on Windows over loopback TCP).
[[nodiscard]] bool ConnectedPair(UniqueFd* a, UniqueFd* b, std::string* error);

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

// Reads and drops whatever has already arrived on `fd`, without waiting:
// an answer that came after its exchange gave up on it must not be taken for
// the answer to the next message. Stops at `limit` bytes so that a peer that
// never stops sending cannot hold the caller. Returns the bytes dropped; a
// closed peer or an error is left for the next read to report.
size_t DiscardPending(int fd, size_t limit = 1 << 20);

// One recv() into `buffer` without any time limit, retried on interruption.
// Returns the number of bytes (> 0), 0 when the peer closed, or -1 with
// `error` set to SystemErrorText of the failure. After ShutdownConnection()
// it returns 0 or -1 at once.
[[nodiscard]] long ReceiveSome(int fd, std::span<char> buffer, std::string* error);

// One recv() into `buffer` that never waits: the number of bytes (> 0), 0
// when the peer closed, -1 with `error` set (SystemErrorText) when it failed,
// or -2 when nothing has arrived.
[[nodiscard]] long ReceiveNow(int fd, std::span<char> buffer, std::string* error);

// Waits up to `timeoutMs` until `fd` has something to read (data, the peer's
// close or an error). Returns 1 when it has, 0 when the time passed, -1 when
// the descriptor cannot be waited on.
[[nodiscard]] int WaitReadable(int fd, int timeoutMs);

// One socket of a PollReadable call.
struct PollEntry {
  int fd = -1;
  bool readable = false;  // set by PollReadable
};

// Waits up to `timeoutMs` (less than 0: without limit) until one or more of
// the sockets of `entries` have something to read (data, the peer's close or
// an error), and marks each of them readable (the others not). Returns how
// many are marked, 0 when the time passed first (also when interrupted by a
// signal), or -1 with `error` set when the wait failed. Any number of
// sockets (poll; WSAPoll on Windows).
[[nodiscard]] int PollReadable(std::span<PollEntry> entries, int timeoutMs, std::string* error);

// The most descriptors this process may hold open at once (sockets and
// files alike; on Linux the soft RLIMIT_NOFILE), or a very large number
// where the system sets no such limit (Windows).
[[nodiscard]] int OpenDescriptorLimit();

// Sets the socket's receive buffer size (SO_RCVBUF) to `bytes`; false when
// the system refuses.
[[nodiscard]] bool SetReceiveBufferSize(int fd, int bytes);

// Ends the sending direction only (the peer reads its end); reading goes on.
void ShutdownWrite(int fd);

// Ends both directions of a connection without closing the descriptor:
// reads blocked on it in other threads return.
void ShutdownConnection(int fd);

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
// set (and `code`, when given, to the system's error code). A connection
// that was reset while it waited in the queue is skipped, not reported.
// After ShutdownListener() on the same descriptor, accept fails at once
// (EINVAL), which the caller tells apart by its own "closing" flag.
[[nodiscard]] UniqueFd Accept(int listenFd, std::string* error, int* code = nullptr);

// Wakes every thread blocked in Accept() on `listenFd` without closing it.
// New connections are refused from then on under Linux; Windows keeps
// queueing them until the descriptor closes.
void ShutdownListener(int listenFd);

}  // namespace platform
