// Winsock behind the socket seam. A descriptor (int) holds the SOCKET
// handle. Blocking waits (accept, reads) run as select() in short slices, so
// that ShutdownListener and ShutdownConnection can end them without closing
// the socket: Winsock's shutdown() does not wake a thread blocked in
// accept() or recv().
#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>
#include <aclapi.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "platform/owner_only_acl.h"
#include "platform/socket.h"

#include "platform/address_text.h"

namespace platform {
namespace {

// Winsock must be started before the first socket call; plugins draw their
// token and open sockets early, so it starts when the process loads.
struct WinsockStart {
  WinsockStart() {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  bool ok = false;
};
const WinsockStart kWinsock;

SOCKET S(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }
int Fd(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

// Sockets whose blocking waits must end: shut down, not yet closed.
std::mutex& ShutMutex() {
  static std::mutex mu;
  return mu;
}
std::unordered_set<int>& ShutSockets() {
  static std::unordered_set<int> set;
  return set;
}
bool IsShut(int fd) {
  std::lock_guard lock(ShutMutex());
  return ShutSockets().count(fd) != 0;
}
void MarkShut(int fd) {
  std::lock_guard lock(ShutMutex());
  ShutSockets().insert(fd);
}
void Forget(int fd) {
  std::lock_guard lock(ShutMutex());
  ShutSockets().erase(fd);
}

int CloseSocket(int fd) {
  Forget(fd);
  return closesocket(S(fd));
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

enum class Wait { kReady, kTimeout, kShut, kError };

// Waits until `fd` is readable (or writable) or `timeoutMs` passed (< 0:
// without limit), in slices of at most 100 ms with a look at the shutdown
// set between them.
Wait WaitFor(int fd, bool forWrite, int64_t timeoutMs) {
  const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  for (;;) {
    if (IsShut(fd)) return Wait::kShut;
    int64_t slice = 100;
    if (deadline >= 0) {
      int64_t left = deadline - NowMs();
      if (left <= 0) left = 0;
      slice = std::min<int64_t>(slice, left);
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(S(fd), &set);
    fd_set errors;
    FD_ZERO(&errors);
    FD_SET(S(fd), &errors);
    timeval tv{static_cast<long>(slice / 1000), static_cast<long>((slice % 1000) * 1000)};
    int rc = forWrite ? select(0, nullptr, &set, &errors, &tv) : select(0, &set, nullptr, &errors, &tv);
    if (rc == SOCKET_ERROR) return IsShut(fd) ? Wait::kShut : Wait::kError;
    if (rc > 0) return Wait::kReady;
    if (deadline >= 0 && NowMs() >= deadline) return Wait::kTimeout;
  }
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

void NoDelay(int fd) {
  BOOL one = TRUE;
  // Protocol messages are small request/answer pairs: send each at once.
  (void)setsockopt(S(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

bool SetBlocking(int fd, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ioctlsocket(S(fd), FIONBIO, &nonBlocking) == 0;
}

// Non-blocking connect to one address, waiting until `deadlineMs`.
UniqueFd ConnectOne(const addrinfo* ai, int64_t deadlineMs, std::string* error) {
  UniqueFd fd(Fd(WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (!fd) {
    *error = ErrnoText(WSAGetLastError());
    return {};
  }
  if (!SetBlocking(fd.Get(), false)) {
    *error = ErrnoText(WSAGetLastError());
    return {};
  }
  if (connect(S(fd.Get()), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) {
      *error = ErrnoText(err);
      return {};
    }
    for (;;) {
      int64_t left = deadlineMs - NowMs();
      if (left <= 0) {
        *error = "i/o timeout";
        return {};
      }
      fd_set writable;
      FD_ZERO(&writable);
      FD_SET(S(fd.Get()), &writable);
      fd_set failed;
      FD_ZERO(&failed);
      FD_SET(S(fd.Get()), &failed);
      int64_t slice = std::min<int64_t>(left, 1000);
      timeval tv{static_cast<long>(slice / 1000), static_cast<long>((slice % 1000) * 1000)};
      int rc = select(0, nullptr, &writable, &failed, &tv);
      if (rc == SOCKET_ERROR) {
        *error = ErrnoText(WSAGetLastError());
        return {};
      }
      if (rc > 0) break;
    }
    int soerr = 0;
    int len = sizeof soerr;
    if (getsockopt(S(fd.Get()), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) != 0) {
      soerr = WSAGetLastError();
    }
    if (soerr != 0) {
      *error = ErrnoText(soerr);
      return {};
    }
  }
  if (!SetBlocking(fd.Get(), true)) {
    *error = ErrnoText(WSAGetLastError());
    return {};
  }
  NoDelay(fd.Get());
  return fd;
}

// The Linux wording of the errors a link meets, so that logs read the same
// on both systems.
const char* LinuxWording(int err) {
  switch (err) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAECONNRESET: return "connection reset by peer";
    case WSAECONNABORTED: return "software caused connection abort";
    case WSAEADDRINUSE: return "address already in use";
    case WSAEADDRNOTAVAIL: return "cannot assign requested address";
    case WSAETIMEDOUT: return "connection timed out";
    case WSAENETUNREACH: return "network is unreachable";
    case WSAEHOSTUNREACH: return "no route to host";
    case WSAENETDOWN: return "network is down";
    case WSAENOTCONN: return "transport endpoint is not connected";
    case WSAESHUTDOWN: return "cannot send after transport endpoint shutdown";
    case WSAENOTSOCK: return "socket operation on non-socket";
    case WSAEINVAL: return "invalid argument";
    case WSAEACCES: return "permission denied";
    case WSAEAFNOSUPPORT: return "address family not supported by protocol";
    case WSAEMFILE: return "too many open files";
    case WSAENOBUFS: return "no buffer space available";
    case WSAEINTR: return "interrupted system call";
    default: return nullptr;
  }
}

// The address of the local socket file at `path`; false when the path is
// empty or too long for it.
bool UnixAddress(const std::string& path, sockaddr_un* sa) {
  *sa = {};
  sa->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa->sun_path) return false;
  std::memcpy(sa->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) CloseSocket(fd_);
}

bool UniqueFd::Close(std::string* error) {
  if (fd_ < 0) return true;
  int fd = Release();
  if (CloseSocket(fd) != 0) {
    if (error) *error = ErrnoText(WSAGetLastError());
    return false;
  }
  return true;
}

int LastSocketError() { return WSAGetLastError(); }

std::string SystemErrorText(int err) {
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<char*>(&text), 0,
                           nullptr);
  std::string out = n > 0 && text != nullptr ? Trimmed(text) : "";
  if (text != nullptr) LocalFree(text);
  if (out.empty()) {
    // Some systems (wine) have no texts for Winsock codes.
    const char* wording = LinuxWording(err);
    out = wording != nullptr ? wording : "error " + std::to_string(err);
    out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  }
  return out;
}

std::string ErrnoText(int err) {
  if (const char* wording = LinuxWording(err)) return wording;
  std::string out = SystemErrorText(err);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

UniqueFd DialTcp(const std::string& host, int port, int timeoutSeconds, std::string* error) {
  const std::string target = JoinHostPort(host, port);
  if (port < 0 || port > 65535) {
    *error = "dial tcp " + target + ": invalid port";
    return {};
  }
  const int64_t deadline = NowMs() + int64_t{timeoutSeconds} * 1000;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    *error = "dial tcp " + target + ": lookup " + host + ": " + ErrnoText(rc);
    return {};
  }
  UniqueFd fd;
  std::string err;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ConnectOne(ai, deadline, &err);
    if (fd) break;
    if (err == "i/o timeout") break;
  }
  freeaddrinfo(res);
  if (!fd) *error = "dial tcp " + target + ": " + err;
  return fd;
}

bool WriteAll(int fd, std::span<const char> data, std::string* error) {
  size_t done = 0;
  while (done < data.size()) {
    int chunk = static_cast<int>(std::min<size_t>(data.size() - done, 1 << 30));
    int n = send(S(fd), data.data() + done, chunk, 0);
    if (n == SOCKET_ERROR) {
      int err = WSAGetLastError();
      if (err == WSAEINTR) continue;
      *error = ErrnoText(err);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAllUnlessStalled(int fd, std::span<const char> data, int stallSeconds,
                           std::string* error, size_t* written) {
  // A blocking send of one slice at a time, each with the stall limit as its
  // own time limit: a peer that takes a slice within it has made progress.
  constexpr size_t kSlice = 64 * 1024;
  DWORD limit = static_cast<DWORD>(stallSeconds > 0 ? int64_t{stallSeconds} * 1000 : 1);
  (void)setsockopt(S(fd), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    int chunk = static_cast<int>(std::min(data.size() - done, kSlice));
    int n = send(S(fd), data.data() + done, chunk, 0);
    if (n == SOCKET_ERROR) {
      int err = WSAGetLastError();
      if (err == WSAEINTR) continue;
      *error = err == WSAETIMEDOUT ? "i/o timeout" : ErrnoText(err);
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  DWORD none = 0;
  (void)setsockopt(S(fd), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&none), sizeof none);
  if (written) *written = done;
  return ok;
}

bool SetReadTimeout(int fd, int seconds, std::string* error) {
  // Zero would mean "wait forever"; one millisecond is a deadline that has
  // as good as passed.
  DWORD ms = seconds > 0 ? static_cast<DWORD>(seconds) * 1000 : 1;
  if (setsockopt(S(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0) {
    *error = ErrnoText(WSAGetLastError());
    return false;
  }
  return true;
}

size_t ReadOnce(int fd, std::span<char> buffer, std::string* error) {
  // The limit SetReadTimeout stored is waited out here, before recv(): a
  // recv() that times out itself leaves the connection in an undefined state.
  DWORD limit = 0;
  int len = sizeof limit;
  if (getsockopt(S(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&limit), &len) != 0) limit = 0;
  switch (WaitFor(fd, false, limit == 0 ? -1 : static_cast<int64_t>(limit))) {
    case Wait::kReady:
      break;
    case Wait::kTimeout:
      *error = "i/o timeout";
      return 0;
    case Wait::kShut:
      *error = "use of closed network connection";
      return 0;
    case Wait::kError:
      *error = ErrnoText(WSAGetLastError());
      return 0;
  }
  for (;;) {
    int n = recv(S(fd), buffer.data(), static_cast<int>(buffer.size()), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      *error = buffer.empty() ? "empty buffer" : "EOF";
      return 0;
    }
    int err = WSAGetLastError();
    if (err == WSAEINTR) continue;
    *error = (err == WSAETIMEDOUT || err == WSAEWOULDBLOCK) ? "i/o timeout" : ErrnoText(err);
    return 0;
  }
}

size_t DiscardPending(int fd, size_t limit) {
  // Winsock has no per-call "don't wait" flag: only as many bytes as the
  // stack says are waiting are asked for, so that recv() returns at once.
  char scrap[4096];
  size_t dropped = 0;
  while (dropped < limit) {
    u_long waiting = 0;
    if (ioctlsocket(S(fd), FIONREAD, &waiting) != 0 || waiting == 0) break;
    size_t want = std::min<size_t>({sizeof scrap, limit - dropped, static_cast<size_t>(waiting)});
    int n = recv(S(fd), scrap, static_cast<int>(want), 0);
    if (n > 0) {
      dropped += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && WSAGetLastError() == WSAEINTR) continue;
    break;
  }
  return dropped;
}

std::string LocalAddressText(int fd) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getsockname(S(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(ss);
}

std::string PeerAddressText(int fd) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getpeername(S(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(ss);
}

UniqueFd ListenTcpOn(const std::string& ip, int port, ListenFailure* failure) {
  sockaddr_storage ss{};
  int len = 0;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (port < 0 || port > 65535) {
    *failure = {"address", 0};
    return {};
  }
  if (inet_pton(AF_INET, ip.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<u_short>(port));
    len = sizeof *in4;
  } else if (inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<u_short>(port));
    len = sizeof *in6;
  } else {
    *failure = {"address", 0};
    return {};
  }
  UniqueFd fd(Fd(WSASocketW(ss.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (!fd) {
    *failure = {"socket", WSAGetLastError()};
    return {};
  }
  // Windows lets a socket with SO_REUSEADDR take over a port another socket
  // listens on; exclusive use keeps a taken port taken. Connections that only
  // wait out their close do not block the bind here without any option.
  BOOL one = TRUE;
  if (setsockopt(S(fd.Get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                 sizeof one) != 0) {
    *failure = {"socket", WSAGetLastError()};
    return {};
  }
  if (bind(S(fd.Get()), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    *failure = {"bind", WSAGetLastError()};
    return {};
  }
  if (listen(S(fd.Get()), SOMAXCONN) != 0) {
    *failure = {"listen", WSAGetLastError()};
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
  UniqueFd fd(Fd(WSASocketW(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (!fd) {
    *failure = {"socket", WSAGetLastError()};
    return {};
  }
  if (bind(S(fd.Get()), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *failure = {"bind", WSAGetLastError()};
    return {};
  }
  // The socket file exists from bind on; it is made owner-only before anyone
  // can connect (connections wait for listen()).
  DWORD aclError = SetOwnerOnlyAcl(path);
  if (aclError != ERROR_SUCCESS) {
    DeleteFileA(path.c_str());
    *failure = {"acl", static_cast<int>(aclError)};
    return {};
  }
  if (listen(S(fd.Get()), SOMAXCONN) != 0) {
    *failure = {"listen", WSAGetLastError()};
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
  UniqueFd fd(Fd(WSASocketW(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (!fd || connect(S(fd.Get()), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *error = "dial unix " + path + ": " + SystemErrorText(WSAGetLastError());
    return {};
  }
  return fd;
}

bool ConnectedPair(UniqueFd* a, UniqueFd* b, std::string* error) {
  std::string err;
  UniqueFd listener = ListenTcp("127.0.0.1", 0, &err);
  if (!listener) {
    *error = "socket pair: " + err;
    return false;
  }
  UniqueFd first = DialTcp("127.0.0.1", LocalPort(listener.Get()), 10, &err);
  if (!first) {
    *error = "socket pair: " + err;
    return false;
  }
  UniqueFd second = Accept(listener.Get(), &err);
  if (!second) {
    *error = "socket pair: " + err;
    return false;
  }
  *a = std::move(first);
  *b = std::move(second);
  return true;
}

long ReceiveSome(int fd, std::span<char> buffer, std::string* error) {
  switch (WaitFor(fd, false, -1)) {
    case Wait::kReady:
      break;
    case Wait::kTimeout:  // not reached without a limit
    case Wait::kShut:
      return 0;
    case Wait::kError:
      *error = SystemErrorText(WSAGetLastError());
      return -1;
  }
  for (;;) {
    int n = recv(S(fd), buffer.data(), static_cast<int>(buffer.size()), 0);
    if (n >= 0) return n;
    int err = WSAGetLastError();
    if (err == WSAEINTR) continue;
    // A connection shut down here reads as ended, as on Linux.
    if (IsShut(fd)) return 0;
    *error = SystemErrorText(err);
    return -1;
  }
}

long ReceiveNow(int fd, std::span<char> buffer, std::string* error) {
  // Winsock has no per-call "don't wait" flag: the socket does not wait
  // for this one call.
  if (!SetBlocking(fd, false)) {
    *error = SystemErrorText(WSAGetLastError());
    return -1;
  }
  long result = 0;
  for (;;) {
    int n = recv(S(fd), buffer.data(), static_cast<int>(buffer.size()), 0);
    if (n >= 0) {
      result = n;
      break;
    }
    int err = WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err == WSAEWOULDBLOCK) {
      result = -2;
    } else {
      *error = SystemErrorText(err);
      result = -1;
    }
    break;
  }
  (void)SetBlocking(fd, true);
  return result;
}

int WaitReadable(int fd, int timeoutMs) {
  switch (WaitFor(fd, false, timeoutMs)) {
    case Wait::kReady:
    case Wait::kShut:
      return 1;
    case Wait::kTimeout:
      return 0;
    case Wait::kError:
      return -1;
  }
  return -1;
}

int PollSockets(std::span<PollSocket> sockets, int timeoutMs) {
  std::vector<WSAPOLLFD> fds(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) {
    PollSocket& s = sockets[i];
    s.readable = s.writable = false;
    // A negative descriptor is skipped: a socket that asks for nothing must
    // not wake the wait with its hang-up again and again.
    fds[i].fd = s.read || s.write ? S(s.fd) : INVALID_SOCKET;
    fds[i].events = static_cast<SHORT>((s.read ? POLLRDNORM : 0) | (s.write ? POLLWRNORM : 0));
  }
  const int rc = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
  if (rc == SOCKET_ERROR) return WSAGetLastError() == WSAEINTR ? 0 : -1;
  for (size_t i = 0; i < sockets.size(); ++i) {
    const SHORT r = fds[i].revents;
    const bool failed = (r & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    sockets[i].readable = sockets[i].read && ((r & POLLRDNORM) != 0 || failed);
    sockets[i].writable = sockets[i].write && ((r & POLLWRNORM) != 0 || failed);
  }
  return rc;
}

long SendAvailable(int fd, std::span<const char> data, std::string* error) {
  // Winsock has no per-call "do not wait" flag: the socket is made
  // non-blocking for this one send.
  if (!SetBlocking(fd, false)) {
    *error = ErrnoText(WSAGetLastError());
    return -1;
  }
  int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
  int n = send(S(fd), data.data(), chunk, 0);
  int err = n == SOCKET_ERROR ? WSAGetLastError() : 0;
  (void)SetBlocking(fd, true);
  if (n != SOCKET_ERROR) return n;
  if (err == WSAEWOULDBLOCK || err == WSAEINTR) return 0;
  *error = ErrnoText(err);
  return -1;
}

ListenerAndPeer WaitListenerAndPeer(int listenFd, int peerFd, bool wakeOnData, int timeoutMs) {
  ListenerAndPeer seen;
  // select() cannot tell a close from bytes without reading them.
  if (!wakeOnData) peerFd = -1;
  const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  for (;;) {
    if (IsShut(listenFd)) {
      seen.listener = true;
      return seen;
    }
    int64_t slice = 100;
    if (deadline >= 0) slice = std::min<int64_t>(slice, std::max<int64_t>(deadline - NowMs(), 0));
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(S(listenFd), &readable);
    if (peerFd >= 0) FD_SET(S(peerFd), &readable);
    timeval tv{static_cast<long>(slice / 1000), static_cast<long>((slice % 1000) * 1000)};
    int rc = select(0, &readable, nullptr, nullptr, &tv);
    if (rc == SOCKET_ERROR) {
      seen.listener = true;  // the accept that follows reports the failure
      return seen;
    }
    if (rc > 0) {
      seen.listener = FD_ISSET(S(listenFd), &readable) != 0;
      if (peerFd >= 0 && FD_ISSET(S(peerFd), &readable)) {
        char probe;
        int n = recv(S(peerFd), &probe, 1, MSG_PEEK);
        if (n > 0) {
          seen.peerData = true;
        } else if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
          seen.peerEnded = true;
        }
      }
      return seen;
    }
    if (deadline >= 0 && NowMs() >= deadline) return seen;
  }
}

// Sockets are handles, of which a process may hold millions.
int OpenDescriptorLimit() { return INT_MAX; }

bool SetReceiveBufferSize(int fd, int bytes) {
  return setsockopt(S(fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

void ShutdownWrite(int fd) { shutdown(S(fd), SD_SEND); }

void ShutdownConnection(int fd) {
  MarkShut(fd);
  shutdown(S(fd), SD_BOTH);
}

int LocalPort(int fd) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getsockname(S(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

UniqueFd Accept(int listenFd, std::string* error, int* code) {
  for (;;) {
    switch (WaitFor(listenFd, false, -1)) {
      case Wait::kReady:
        break;
      case Wait::kTimeout:
      case Wait::kShut:
        if (code) *code = WSAEINVAL;
        *error = ErrnoText(WSAEINVAL);
        return {};
      case Wait::kError: {
        int err = WSAGetLastError();
        if (code) *code = err;
        *error = ErrnoText(err);
        return {};
      }
    }
    SOCKET s = accept(S(listenFd), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      // Accepted sockets inherit the listener's flags but not handle
      // inheritance rules; a child process must not hold connections open.
      SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      NoDelay(Fd(s));
      return UniqueFd(Fd(s));
    }
    int err = WSAGetLastError();
    if (err == WSAEINTR || err == WSAECONNRESET || err == WSAEWOULDBLOCK) continue;
    if (IsShut(listenFd)) err = WSAEINVAL;
    if (code) *code = err;
    *error = ErrnoText(err);
    return {};
  }
}

UniqueFd AcceptWaiting(int listenFd, std::string* error) {
  error->clear();
  (void)SetBlocking(listenFd, false);
  SOCKET s = accept(S(listenFd), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK || err == WSAECONNRESET || err == WSAEINTR) return {};
    *error = ErrnoText(err);
    return {};
  }
  // An accepted socket inherits the listener's non-blocking mode, but not
  // its handle inheritance rule: a child process must not hold it open.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  (void)SetBlocking(Fd(s), true);
  NoDelay(Fd(s));
  return UniqueFd(Fd(s));
}

void ShutdownListener(int listenFd) { MarkShut(listenFd); }

}  // namespace platform
