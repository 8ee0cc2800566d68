#pragma once
// A serial port (termios on Linux, the communications API on Windows), and
// the list of the machine's serial ports.
//
// Nothing here logs: failures come back as texts. Thread safety: a SerialPort
// is used by one thread at a time (its owner serialises); ListSerialPorts and
// SortPortNames are thread-safe.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform {

enum class Parity { kNone, kOdd, kEven, kMark, kSpace };
enum class StopBits { kOne, kOnePointFive, kTwo };

// Whether ports here can send one and a half stop bits. termios cannot (such
// a port refuses to open); the Windows driver can.
bool SupportsOnePointFiveStopBits();

struct SerialSettings {
  int baudRate = 9600;  // bits per second; any rate the driver takes
  int dataBits = 8;     // 5 .. 8
  Parity parity = Parity::kNone;
  StopBits stopBits = StopBits::kOne;
};

class SerialPort {
 public:
  // Opens `name` raw, with the given line settings and no flow control:
  // "/dev/ttyS0" (a bare "ttyS0" is looked up in /dev) on Linux, "COM3" on
  // Windows. The port is held exclusively: a line another program holds
  // fails to open ("the line is held by another program"). Returns nullptr
  // with `error` set on failure (no such device, not a terminal, held,
  // unsupported rate, size or stop bits).
  static std::unique_ptr<SerialPort> Open(const std::string& name, const SerialSettings& settings,
                                          std::string* error);
  // Closes a port that is still open.
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Discards pending input and output.
  [[nodiscard]] bool Flush(std::string* error);
  // Writes all of `data`; fails with "write timeout" when the line takes no
  // byte for 5 seconds.
  [[nodiscard]] bool Write(std::span<const char> data, std::string* error);
  // Waits up to `timeoutMs` for input, then reads once into `buffer`. Returns
  // the number of bytes (0 when the time passed without input). A failure
  // (device gone, hang-up) returns 0 with `error` set; `error` stays empty on
  // a plain time-out.
  [[nodiscard]] size_t Read(std::span<char> buffer, int timeoutMs, std::string* error);
  // Closes the port; false with `error` set when the close fails (the
  // handle is released all the same).
  [[nodiscard]] bool Close(std::string* error);

 private:
  struct Impl;
  explicit SerialPort(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sorts port names in ascending text order ("/dev/ttyS10" before "/dev/ttyS2",
// "COM10" before "COM2").
std::vector<std::string> SortPortNames(std::vector<std::string> names);

// The serial ports of the machine, sorted as text: on Linux "/dev/ttyS0",
// "/dev/ttyUSB0", "/dev/ttyACM0", ... that have a driver and, for 16550-style
// ports, real hardware behind them; on Windows the COM names the system's
// serial-port registry key lists. Returns false with `error` set when the
// list cannot be read.
[[nodiscard]] bool ListSerialPorts(std::vector<std::string>* names, std::string* error);

}  // namespace platform
