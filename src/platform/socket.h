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

// WriteAll for a peer that may read slowly: the write goes on as long as the
// peer keeps taking bytes, however long the whole takes, and fails with
// "i/o timeout" only when it takes none for `stallSeconds` (0 or less: only
// what fits into the send buffer at once can be written). `written`, when
// given, tells how many bytes went out, also on failure: a message cut off
// part-way leaves the connection's framing broken.
[[nodiscard]] bool WriteAllUnlessStalled(int fd, std::span<const char> data, int stallSeconds,
                                         std::string* error, size_t* written = nullptr);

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

// One socket of a PollSockets wait: what to wait for, and what came.
struct PollSocket {
  int fd = -1;
  bool read = false;       // wait until it has something to read (data, the peer's close, an error)
  bool write = false;      // wait until it has room to write (or an error)
  bool readable = false;   // set by PollSockets
  bool writable = false;   // set by PollSockets
};

// Waits up to `timeoutMs` (less than 0: without limit) until one of
// `sockets` is ready for what it asks; a socket that asks for nothing is left
// out. Sets `readable` and `writable` of each. Returns how many are ready, 0
// when the time passed (or a signal came), -1 when the system refused the
// wait (LastSocketError() right after tells why). Any number of sockets
// (poll; WSAPoll on Windows).
[[nodiscard]] int PollSockets(std::span<PollSocket> sockets, int timeoutMs);

// One send() of as much of `data` as the socket takes at once, without
// waiting for room. Returns the bytes taken (0 when the send buffer is full),
// or -1 with `error` set when the connection failed.
[[nodiscard]] long SendAvailable(int fd, std::span<const char> data, std::string* error);

// What WaitListenerAndPeer saw.
struct ListenerAndPeer {
  bool listener = false;   // a connection can be accepted, or the listener was shut down
  bool peerEnded = false;  // the peer closed its end of the connection, or it failed
  bool peerData = false;   // bytes wait on the connection, which has not ended
};
// Waits up to `timeoutMs` (< 0: without limit) until `listenFd` can accept
// or the connection `peerFd` (-1: none) has ended or, with `wakeOnData`,
// holds bytes. Reads nothing: the bytes stay for whoever reads the
// connection. Without `wakeOnData` (the caller knows bytes wait), a peer that
// sent bytes and then closed still counts as ended where the system can tell
// (Linux); elsewhere the peer is not watched then.
[[nodiscard]] ListenerAndPeer WaitListenerAndPeer(int listenFd, int peerFd, bool wakeOnData, int timeoutMs);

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

// Takes one connection that already waits in the queue of `listenFd`,
// without waiting for one: an invalid UniqueFd with `error` empty when none
// waits (or it was reset while it waited), with `error` set when accepting
// failed (no descriptors left, ...). Leaves the listener in non-blocking mode;
// the connection it returns blocks as Accept's do.
[[nodiscard]] UniqueFd AcceptWaiting(int listenFd, std::string* error);

// Wakes every thread blocked in Accept() on `listenFd` without closing it.
// New connections are refused from then on under Linux; Windows keeps
// queueing them until the descriptor closes.
void ShutdownListener(int listenFd);

}  // namespace platform
