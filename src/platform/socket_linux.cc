/*
 * Linux implementation of the socket seam: owning descriptors, TCP dialing with one overall
 * deadline, send and receive helpers that map errno onto the header's return conventions,
 * poll-based waits, and listening and accepting on TCP and Unix-domain sockets. DialTcp computes
 * an absolute steady-clock deadline and hands it to ConnectOne for each resolved address, so all
 * attempts share one time budget. Every socket is created close-on-exec; dialed and accepted
 * connections come back in blocking mode with TCP_NODELAY tried. Error texts come from ErrnoText
 * (strerror_r with a lower-cased first letter) or SystemErrorText (strerror as is), and each
 * function uses one or the other.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/socket.h"

#include "platform/address_text.h"

namespace platform {

// Moved-from and released objects hold -1, so they close nothing.
UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool UniqueFd::Close(std::string* error) {
  if (fd_ < 0) return true;
  // Release sets fd_ to -1 before close, so a failed close is never retried and a second Close
  // returns true.
  int fd = Release();
  // Linux releases the descriptor even when close() reports an error, so it is
  // never closed a second time.
  if (::close(fd) != 0) {
    if (error) *error = ErrnoText(errno);
    return false;
  }
  return true;
}

int LastSocketError() { return errno; }

std::string SystemErrorText(int err) { return std::strerror(err); }

// "Connection refused" becomes "connection refused"; only the first character is lowered.
std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out = text;
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

namespace {

// Steady clock, so wall-clock changes never move a deadline.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Non-blocking connect to one address, waiting until `deadlineMs`.
UniqueFd ConnectOne(const addrinfo* ai, int64_t deadlineMs, std::string* error) {
  // Non-blocking, so connect returns EINPROGRESS and the wait below is bounded by poll instead of
  // the kernel's own connect timeout.
  UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       ai->ai_protocol));
  if (!fd) {
    *error = ErrnoText(errno);
    return {};
  }
  if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    // A connect that completes at once skips the wait and the SO_ERROR check.
    if (errno != EINPROGRESS) {
      *error = ErrnoText(errno);
      return {};
    }
    for (;;) {
      // The time left is recomputed each pass, so EINTR or an early poll return loop back and only
      // the deadline ends the wait.
      int64_t left = deadlineMs - NowMs();
      if (left <= 0) {
        *error = "i/o timeout";
        return {};
      }
      pollfd p{fd.Get(), POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        *error = ErrnoText(errno);
        return {};
      }
      if (r == 0) continue;  // re-check the deadline
      break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // POLLOUT also fires when the connect failed; SO_ERROR says which, and a failing getsockopt
    // reports its own errno.
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) {
      *error = ErrnoText(soerr);
      return {};
    }
  }
  // Back to blocking mode so later sends and SO_RCVTIMEO-bound reads wait as the header describes.
  int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *error = ErrnoText(errno);
    return {};
  }
  // A failed TCP_NODELAY is ignored; the connection is still returned.
  int one = 1;
  // Protocol messages are small request/answer pairs: send each at once.
  (void)::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The address of the local socket file at `path`; false when the path is
// empty or too long for it.
bool UnixAddress(const std::string& path, sockaddr_un* sa) {
  *sa = {};
  sa->sun_family = AF_UNIX;
  // The path must be shorter than sun_path so the zeroed byte after it ends the string.
  if (path.empty() || path.size() >= sizeof sa->sun_path) return false;
  std::memcpy(sa->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

UniqueFd DialTcp(const std::string& host, int port, int timeoutSeconds, std::string* error) {
  const std::string target = JoinHostPort(host, port);
  std::string err;
  if (port < 0 || port > 65535) {
    *error = "dial tcp " + target + ": invalid port";
    return {};
  }
  // One deadline for every address: timeoutSeconds 5 gives 5000 ms in all, and 0 or less means any
  // connect that has to wait fails with "i/o timeout" at once.
  const int64_t deadline = NowMs() + int64_t{timeoutSeconds} * 1000;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  // An empty host passes null to getaddrinfo, which then yields loopback addresses since
  // AI_PASSIVE is not set.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    *error = "dial tcp " + target + ": lookup " + host + ": " +
             (rc == EAI_SYSTEM ? ErrnoText(errno) : std::string(gai_strerror(rc)));
    return {};
  }
  UniqueFd fd;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ConnectOne(ai, deadline, &err);
    if (fd) break;
    // A timeout ends the loop because the shared deadline has passed for later addresses too;
    // other failures move on, and err keeps the last address's text.
    if (err == "i/o timeout") break;
  }
  ::freeaddrinfo(res);
  if (!fd) *error = "dial tcp " + target + ": " + err;
  return fd;
}

bool WriteAll(int fd, std::span<const char> data, std::string* error) {
  size_t done = 0;
  while (done < data.size()) {
    // send may take only part; on this blocking socket it waits for room, and the loop sends from
    // where it stopped.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = ErrnoText(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAllUnlessStalled(int fd, std::span<const char> data, int stallSeconds,
                           std::string* error, size_t* written) {
  // stallSeconds 3 gives 3000 ms per stall; 0 or less gives 0, so the first full send buffer fails
  // at once.
  const int64_t stallMs = int64_t{stallSeconds > 0 ? stallSeconds : 0} * 1000;
  int64_t deadline = NowMs() + stallMs;
  size_t done = 0;
  auto fail = [&](std::string text) {
    *error = std::move(text);
    if (written) *written = done;
    return false;
  };
  while (done < data.size()) {
    // MSG_DONTWAIT makes just this call non-blocking without changing the socket's flags.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      // Every byte the peer takes gives it the full time again.
      deadline = NowMs() + stallMs;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(ErrnoText(errno));
    // Send buffer full: wait for room until the peer has stalled too long.
    int64_t left = deadline - NowMs();
    if (left <= 0) return fail("i/o timeout");
    pollfd p{fd, POLLOUT, 0};
    // A poll timeout or EINTR loops back to send again; the deadline check then ends the write.
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return fail(ErrnoText(errno));
  }
  if (written) *written = done;
  return true;
}

bool SetReadTimeout(int fd, int seconds, std::string* error) {
  timeval tv{};
  if (seconds > 0) {
    tv.tv_sec = seconds;
  } else {
    tv.tv_usec = 1;  // zero would mean "wait forever"
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    *error = ErrnoText(errno);
    return false;
  }
  return true;
}

size_t ReadOnce(int fd, std::span<char> buffer, std::string* error) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      *error = buffer.empty() ? "empty buffer" : "EOF";
      return 0;
    }
    if (errno == EINTR) continue;
    *error = (errno == EAGAIN || errno == EWOULDBLOCK) ? "i/o timeout" : ErrnoText(errno);
    return 0;
  }
}

size_t DiscardPending(int fd, size_t limit) {
  char scrap[4096];
  size_t dropped = 0;
  while (dropped < limit) {
    // Each recv asks for no more than the limit left: with limit 5000 the reads take 4096 and then
    // at most 904 bytes.
    ssize_t n = ::recv(fd, scrap, std::min(sizeof scrap, limit - dropped), MSG_DONTWAIT);
    if (n > 0) {
      dropped += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Stops on peer close, nothing waiting or any error, leaving that state for the next read to
    // find.
    break;
  }
  return dropped;
}

std::string LocalAddressText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(ss);
}

std::string PeerAddressText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(ss);
}

UniqueFd ListenTcpOn(const std::string& ip, int port, ListenFailure* failure) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (port < 0 || port > 65535) {
    *failure = {"address", 0};
    return {};
  }
  // IPv4 is tried first, then IPv6; names are not resolved, so "localhost" fails at step
  // "address".
  if (::inet_pton(AF_INET, ip.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in6;
  } else {
    *failure = {"address", 0};
    return {};
  }
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    *failure = {"socket", errno};
    return {};
  }
  // Connections this port closed earlier and that are still waiting out
  // their close must not keep it from being listened on again; a socket that
  // is still listening on the port makes the bind fail all the same.
  int one = 1;
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    *failure = {"socket", errno};
    return {};
  }
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    *failure = {"bind", errno};
    return {};
  }
  // SOMAXCONN asks for the largest backlog the system allows.
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    *failure = {"listen", errno};
    return {};
  }
  return fd;
}

UniqueFd ListenUnix(const std::string& path, ListenFailure* failure) {
  sockaddr_un sa;
  if (!UnixAddress(path, &sa)) {
    *failure = {"address", 0};
    return {};
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    *failure = {"socket", errno};
    return {};
  }
  // The socket file takes the socket's mode at bind time, so it never exists
  // with wider permissions (and the process umask is left alone).
  if (::fchmod(fd.Get(), S_IRUSR | S_IWUSR) != 0) {
    *failure = {"fchmod", errno};
    return {};
  }
  // A file left at the path makes bind fail with EADDRINUSE; nothing here removes it.
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *failure = {"bind", errno};
    return {};
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    *failure = {"listen", errno};
    return {};
  }
  return fd;
}

UniqueFd DialUnix(const std::string& path, std::string* error) {
  sockaddr_un sa;
  if (!UnixAddress(path, &sa)) {
    *error = "dial unix " + path + ": bad address";
    return {};
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Socket and connect failures share one message, worded by SystemErrorText.
  if (!fd || ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *error = "dial unix " + path + ": " + SystemErrorText(errno);
    return {};
  }
  return fd;
}

// The move assignments close any descriptors a and b held before.
bool ConnectedPair(UniqueFd* a, UniqueFd* b, std::string* error) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    *error = "socketpair: " + SystemErrorText(errno);
    return false;
  }
  *a = UniqueFd(fds[0]);
  *b = UniqueFd(fds[1]);
  return true;
}

long ReceiveSome(int fd, std::span<char> buffer, std::string* error) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // Returns 0 on peer close; an expired SO_RCVTIMEO lands in the -1 branch with its text.
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    *error = SystemErrorText(errno);
    return -1;
  }
}

long ReceiveNow(int fd, std::span<char> buffer, std::string* error) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    *error = SystemErrorText(errno);
    return -1;
  }
}

int WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, timeoutMs);
  // EINTR is reported as 0, like a timeout, so the caller simply waits again.
  if (rc < 0) return errno == EINTR ? 0 : -1;
  return rc > 0 ? 1 : 0;
}

int PollSockets(std::span<PollSocket> sockets, int timeoutMs) {
  std::vector<pollfd> fds(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) {
    PollSocket& s = sockets[i];
    s.readable = s.writable = false;
    // A negative descriptor is skipped: a socket that asks for nothing must
    // not wake the wait with its hang-up again and again.
    fds[i].fd = s.read || s.write ? s.fd : -1;
    // Each socket's flags map onto poll events; entries with fd -1 report nothing.
    fds[i].events = static_cast<short>((s.read ? POLLIN : 0) | (s.write ? POLLOUT : 0));
  }
  const int rc = ::poll(fds.data(), fds.size(), timeoutMs);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  for (size_t i = 0; i < sockets.size(); ++i) {
    const short r = fds[i].revents;
    // Hang-up, error or an invalid descriptor marks the socket ready for whatever it asked, so the
    // caller's next read or write meets the failure.
    const bool failed = (r & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    sockets[i].readable = sockets[i].read && ((r & POLLIN) != 0 || failed);
    sockets[i].writable = sockets[i].write && ((r & POLLOUT) != 0 || failed);
  }
  return rc;
}

long SendAvailable(int fd, std::span<const char> data, std::string* error) {
  for (;;) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    *error = ErrnoText(errno);
    return -1;
  }
}

ListenerAndPeer WaitListenerAndPeer(int listenFd, int peerFd, bool wakeOnData, int timeoutMs) {
  ListenerAndPeer seen;
  // POLLRDHUP fires once the peer has shut its sending side, even while unread bytes remain; with
  // wakeOnData, POLLIN also wakes on bytes.
  pollfd p[2] = {{listenFd, POLLIN, 0}, {peerFd, static_cast<short>(wakeOnData ? POLLIN | POLLRDHUP : POLLRDHUP), 0}};
  const nfds_t count = peerFd >= 0 ? 2 : 1;
  int rc = ::poll(p, count, timeoutMs);
  // Timeout, EINTR and poll failure all come back as all-false.
  if (rc <= 0) return seen;
  seen.listener = (p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
  if (count == 2 && p[1].revents != 0) {
    if (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
      seen.peerEnded = true;
    } else {
      // POLLIN without hang-up: peek one byte without consuming it; 0 means the peer closed,
      // EAGAIN or EINTR leaves everything false.
      char probe;
      ssize_t n = ::recv(peerFd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        seen.peerData = true;
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        seen.peerEnded = true;
      }
    }
  }
  return seen;
}

int OpenDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT_MAX)) return INT_MAX;
  return static_cast<int>(limit.rlim_cur);
}

bool SetReceiveBufferSize(int fd, int bytes) {
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

void ShutdownWrite(int fd) { ::shutdown(fd, SHUT_WR); }

// Errors are ignored; a blocked recv in another thread returns 0 or -1 afterwards.
void ShutdownConnection(int fd) { ::shutdown(fd, SHUT_RDWR); }

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  // Families other than IPv4 and IPv6, such as Unix-domain sockets, give 0.
  return 0;
}

namespace {

// An accepted connection, with small messages going out at once.
UniqueFd Accepted(int fd) {
  // The result is ignored, so on a Unix-domain listener, where TCP_NODELAY does not apply, the
  // connection is still returned.
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return UniqueFd(fd);
}

}  // namespace

UniqueFd Accept(int listenFd, std::string* error, int* code) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Accepted(fd);
    // EINTR and ECONNABORTED, a connection reset while it waited in the queue, are retried rather
    // than reported.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (code) *code = errno;
    *error = ErrnoText(errno);
    return {};
  }
}

UniqueFd AcceptWaiting(int listenFd, std::string* error) {
  error->clear();
  const int flags = ::fcntl(listenFd, F_GETFL);
  // The listener is switched to non-blocking once and left so; later Accept calls on it no longer
  // wait.
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) (void)::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK);
  for (;;) {
    // Without SOCK_NONBLOCK the connection blocks, whatever the listener does.
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Accepted(fd);
    if (errno == EINTR) continue;
    // ECONNABORTED returns with an empty error, as when nothing waits.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return {};
    *error = ErrnoText(errno);
    return {};
  }
}

// Wakes threads blocked in accept, which then fail with EINVAL.
void ShutdownListener(int listenFd) { ::shutdown(listenFd, SHUT_RDWR); }

}  // namespace platform
