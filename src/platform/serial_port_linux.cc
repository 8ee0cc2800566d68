#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/serial_port.h"
#include "platform/serial_custom_rate_linux.h"
#include "platform/socket.h"

namespace platform {

namespace {

// Longest time a write waits for the line to take more bytes.
constexpr int kWriteStallMs = 5000;

bool BaudConstant(int rate, speed_t* out) {
  struct Pair {
    int rate;
    speed_t constant;
  };
  static constexpr Pair kRates[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},
      {150, B150},         {200, B200},         {300, B300},         {600, B600},
      {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  };
  for (const auto& p : kRates) {
    if (p.rate == rate) {
      *out = p.constant;
      return true;
    }
  }
  return false;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string DevicePath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  return "/dev/" + name;
}

// A 16550-style driver registers every possible port; only the ones with a
// UART behind them report a type.
bool HasUart(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  serial_struct info{};
  if (::ioctl(fd.Get(), TIOCGSERIAL, &info) != 0) return false;
  return info.type != PORT_UNKNOWN;
}

}  // namespace

bool SupportsOnePointFiveStopBits() { return false; }

struct SerialPort::Impl {
  explicit Impl(UniqueFd f) : fd(std::move(f)) {}
  // The exclusive flag belongs to the device, not to this descriptor: it is
  // cleared before the close so that the next open (a reopen of ours too)
  // is not refused.
  ~Impl() { ReleaseExclusive(); }
  void ReleaseExclusive() {
    if (fd) (void)::ioctl(fd.Get(), TIOCNXCL);
  }
  UniqueFd fd;
};

SerialPort::SerialPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SerialPort::~SerialPort() = default;

std::unique_ptr<SerialPort> SerialPort::Open(const std::string& name,
                                             const SerialSettings& settings,
                                             std::string* error) {
  const std::string path = DevicePath(name);
  if (settings.baudRate <= 0) {
    *error = "open " + path + ": unsupported baud rate " + std::to_string(settings.baudRate);
    return nullptr;
  }
  tcflag_t size;
  switch (settings.dataBits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default:
      *error = "open " + path + ": unsupported data bits " + std::to_string(settings.dataBits);
      return nullptr;
  }
  if (settings.stopBits == StopBits::kOnePointFive) {
    *error = "open " + path + ": 1.5 stop bits are not available on this system (use 1 or 2)";
    return nullptr;
  }
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    *error = "open " + path + ": " + ErrnoText(errno);
    return nullptr;
  }
  // One owner per line: two writers would interleave their messages and read
  // each other's answers. The lock keeps out every program that asks for it
  // (this one in another process too); TIOCEXCL then refuses further opens of
  // the device by anyone but the superuser.
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK ? "open " + path + ": the line is held by another program"
                                  : "open " + path + ": " + ErrnoText(errno);
    return nullptr;
  }
  termios tio{};
  if (::tcgetattr(fd.Get(), &tio) != 0) {
    *error = "open " + path + ": " + ErrnoText(errno);
    return nullptr;
  }
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  tio.c_cflag |= size | CLOCAL | CREAD;
  switch (settings.parity) {
    case Parity::kNone: break;
    case Parity::kOdd: tio.c_cflag |= PARENB | PARODD; break;
    case Parity::kEven: tio.c_cflag |= PARENB; break;
    case Parity::kMark: tio.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case Parity::kSpace: tio.c_cflag |= PARENB | CMSPAR; break;
  }
  if (settings.stopBits == StopBits::kTwo) tio.c_cflag |= CSTOPB;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  // Reads are timed with poll(); a read returns what is there.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  speed_t speed;
  const bool tableRate = BaudConstant(settings.baudRate, &speed);
  if (!tableRate) speed = B38400;  // a placeholder; the real rate follows
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
      ::tcsetattr(fd.Get(), TCSANOW, &tio) != 0) {
    *error = "open " + path + ": " + ErrnoText(errno);
    return nullptr;
  }
  std::string rateError;
  if (!tableRate && !SetCustomBaudRate(fd.Get(), settings.baudRate, &rateError)) {
    *error = "open " + path + ": baud rate " + std::to_string(settings.baudRate) + ": " + rateError;
    return nullptr;
  }
  (void)::ioctl(fd.Get(), TIOCEXCL);
  return std::unique_ptr<SerialPort>(new SerialPort(std::make_unique<Impl>(std::move(fd))));
}

bool SerialPort::Flush(std::string* error) {
  if (::tcflush(impl_->fd.Get(), TCIOFLUSH) != 0) {
    *error = ErrnoText(errno);
    return false;
  }
  return true;
}

bool SerialPort::Write(std::span<const char> data, std::string* error) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(impl_->fd.Get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // Output queue full: wait until the line drains, but not forever (a
        // line that takes nothing would otherwise hold the port's owner, and
        // whoever waits to close it, indefinitely).
        pollfd p{impl_->fd.Get(), POLLOUT, 0};
        int r = ::poll(&p, 1, kWriteStallMs);
        if (r < 0 && errno != EINTR) {
          *error = ErrnoText(errno);
          return false;
        }
        if (r == 0) {
          *error = "write timeout";
          return false;
        }
        continue;
      }
      *error = ErrnoText(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

size_t SerialPort::Read(std::span<char> buffer, int timeoutMs, std::string* error) {
  error->clear();
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left < 0) left = 0;
    pollfd p{impl_->fd.Get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      *error = ErrnoText(errno);
      return 0;
    }
    if (r == 0) return 0;  // time limit passed
    if (p.revents & POLLIN) {
      ssize_t n = ::read(impl_->fd.Get(), buffer.data(), buffer.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      *error = n == 0 ? "EOF" : ErrnoText(errno);
      return 0;
    }
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
      *error = (p.revents & POLLNVAL) ? "port not open" : "port hung up";
      return 0;
    }
  }
}

bool SerialPort::Close(std::string* error) {
  impl_->ReleaseExclusive();
  return impl_->fd.Close(error);
}

std::vector<std::string> SortPortNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

bool ListSerialPorts(std::vector<std::string>* names, std::string* error) {
  names->clear();
  DIR* dir = ::opendir("/sys/class/tty");
  if (dir == nullptr) {
    *error = "open /sys/class/tty: " + ErrnoText(errno);
    return false;
  }
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // Only entries with a driver are real devices (consoles and virtual
    // terminals have none).
    std::string driverLink = "/sys/class/tty/" + n + "/device/driver";
    char target[512];
    ssize_t len = ::readlink(driverLink.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    target[len] = '\0';
    std::string driver = target;
    driver = driver.substr(driver.rfind('/') + 1);
    std::string path = "/dev/" + n;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    if (driver == "serial8250" && !HasUart(path)) continue;
    names->push_back(path);
  }
  ::closedir(dir);
  *names = SortPortNames(std::move(*names));
  return true;
}

}  // namespace platform
